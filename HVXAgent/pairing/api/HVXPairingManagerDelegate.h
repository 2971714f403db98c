#pragma once

#include <optional>

#include "platform/value/ValueDictionary.h"

// Receives the pairing manager's paired-device changes, each with the device's dictionary form.
// Every callback is optional (the defaults do nothing) and is called on the main queue.
class HVXPairingManagerDelegate {
 public:
  virtual ~HVXPairingManagerDelegate() = default;

  // A companion device was paired / unpaired.
  virtual void didAddPairedDevice(const std::optional<hvx::ValueDictionary>& /*device*/) {}
  virtual void didRemovePairedDevice(const std::optional<hvx::ValueDictionary>& /*device*/) {}
  // The paired device changed.
  virtual void didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>& /*device*/) {}
  // The paired device's protocol versions changed.
  virtual void didUpdateProtocolForPairedDevice(const std::optional<hvx::ValueDictionary>& /*device*/) {}
};
