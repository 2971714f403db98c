#pragma once

#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"

namespace hvx::testing {

// A current device with the identifier a test sets (none by default) and no class keys. Main
// queue (the test's thread).
class StubCurrentDevice : public ::HVXCurrentDevice {
 public:
  std::optional<std::string> identifier;

  std::optional<std::string> deviceIdentifier() override { return identifier; }
  void regenerateDeviceIdentifier() override {}
  std::optional<Bytes> encryptionClassAKey() override { return std::nullopt; }
  std::optional<Bytes> encryptionClassCKey() override { return std::nullopt; }
  std::optional<Bytes> encryptionClassDKey() override { return std::nullopt; }
  bool hasAllEncryptionKeys() override { return false; }
};

}  // namespace hvx::testing
