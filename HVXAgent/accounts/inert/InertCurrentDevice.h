/*
 * Answers device identity and key requests with none or false and logs each request by name. The
 * three key getters share the noKey helper, which does both steps. Regenerating the identifier has
 * no effect, so deviceIdentifier still answers none afterwards.
 */
#pragma once

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// Stands in for the current-device object: no identifier and no class keys yet.
class InertCurrentDevice final : public ::HVXCurrentDevice {
 public:
  std::optional<std::string> deviceIdentifier() override {
    logNotYetAvailable("HVXCurrentDevice", "deviceIdentifier");
    return std::nullopt;
  }
  void regenerateDeviceIdentifier() override { logNotYetAvailable("HVXCurrentDevice", "regenerateDeviceIdentifier"); }
  std::optional<Bytes> encryptionClassAKey() override { return noKey("encryptionClassAKey"); }
  std::optional<Bytes> encryptionClassCKey() override { return noKey("encryptionClassCKey"); }
  std::optional<Bytes> encryptionClassDKey() override { return noKey("encryptionClassDKey"); }
  // False agrees with the key getters above, each of which returns none.
  bool hasAllEncryptionKeys() override {
    logNotYetAvailable("HVXCurrentDevice", "hasAllEncryptionKeys");
    return false;
  }

 private:
  static std::optional<Bytes> noKey(const char* operation) {
    logNotYetAvailable("HVXCurrentDevice", operation);
    return std::nullopt;
  }
};

}  // namespace hvx::accounts
