#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

// This device: its identifier, a GUID kept in the credential store so that it survives
// restarts, and the public message-protection data of its class A, C and D identities. Created
// during the daemon's deferred start-up. Any thread.
class HVXCurrentDevice : public hvx::SharedInstance<HVXCurrentDevice> {
 public:
  using Bytes = std::vector<uint8_t>;

  virtual ~HVXCurrentDevice() = default;

  // The device identifier (UUID text). None while the credential store cannot say whether it
  // holds one (locked before the first unlock, upgrading, failing); it is asked again on the
  // next call and at unlock. A new identifier is made only when the store answers "not found".
  // Any thread.
  virtual std::optional<std::string> deviceIdentifier() = 0;

  // Replaces the identifier with a new GUID, in memory at once (readers see the old or the new
  // one, never a torn value) and in the store; a failed write is logged and tried again at the
  // next unlock. Any thread.
  virtual void regenerateDeviceIdentifier() = 0;

  // The public message-protection data of the class A, C and D identities; none when the
  // identity does not exist (or its class is locked). Any thread.
  virtual std::optional<Bytes> encryptionClassAKey() = 0;
  virtual std::optional<Bytes> encryptionClassCKey() = 0;
  virtual std::optional<Bytes> encryptionClassDKey() = 0;

  // True when all three class data exist; asks for C only after A was there, and for D only
  // after C. Any thread.
  virtual bool hasAllEncryptionKeys() = 0;
};
