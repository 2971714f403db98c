/*
 * Implements the message protection interface with fixed failures: the sealing and opening calls
 * return nullopt, the key check returns false, and noting an error has an empty body. It holds no
 * state, so calls can come in any order and do not affect each other.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"

namespace hvx::test {

// Message protection for the tests of its callers in which every scheme fails: nothing seals or
// opens, no keys are there and errors are not noted. A fake derives from it and overrides what
// its test looks at.
class NullEncryptionHelpers : public ::HVXEncryptionHelpers {
 public:
  // The type and error pointers are not written. A caller that reads them after the failure finds
  // the values it put there itself, so a test that needs a certain error code must override this.
  std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t*) override {
    return std::nullopt;
  }
  // As with sealing, the error pointer stays untouched.
  std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
      const Token&, const URI&, const URI&, const URI&, const std::optional<hvx::Data>&, int64_t, bool, bool,
      int64_t) override {}
  // Fails whatever the input, even when both the data and the key are present.
  std::optional<hvx::Data> encryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    return std::nullopt;
  }
  // The local delivery pair fails in the same way, without setting an error code.
  std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, const std::string&, uint32_t, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, uint32_t, const std::string&, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  // Tells the caller that the keys are unavailable for each service, class and device it asks
  // about.
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t,
                                                                                 const std::string&) override {
    return false;
  }
};

}  // namespace hvx::test
