#pragma once

#include <cstdint>

#include "platform/weaklink/QLWeakLinkedClass.h"

// The wearable-device registry, an optional platform component looked up by name: it knows
// this device's own pairing protocol versions. Absent on this host.
class MKPairedDeviceRegistryClass : public QLWeakLinkedClass {
 public:
  static constexpr const char* kClassName = "MKPairedDeviceRegistry";
  static constexpr const char* kLibraryName = "PairedDeviceRegistry";

  virtual uint32_t pairingCompatibilityVersion() const = 0;
  virtual uint32_t minPairingCompatibilityVersion() const = 0;
  virtual uint32_t maxPairingCompatibilityVersion() const = 0;
};
