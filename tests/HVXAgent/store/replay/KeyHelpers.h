#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"

namespace replay_test {

// Message protection whose only answer is whether the class A keys exist (as the test sets);
// it records the devices it was asked about. Every scheme fails.
class KeyHelpers final : public ::HVXEncryptionHelpers {
 public:
  std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
      const Token&, const URI&, const URI&, const URI&, const std::optional<hvx::Data>&, int64_t, bool, bool,
      int64_t) override {}
  std::optional<hvx::Data> encryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, const std::string&, uint32_t, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, uint32_t, const std::string&, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t cls,
                                                                                 const std::string& device) override {
    askedFor.push_back(device);
    return keysAvailable && cls == 1;
  }
  bool keysAvailable = true;
  std::vector<std::string> askedFor;
};

}  // namespace replay_test
