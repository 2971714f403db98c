/*
 * Answers calls to the encryption helpers with a uniform failure and keeps no state. The sealing
 * and opening methods, for messages, AES data and local delivery alike, go through the private
 * fail(), which logs the operation, sets the error where it can and returns none. The two methods
 * with another kind of answer, the error note and the key-availability check, log for themselves.
 */
#pragma once

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::encryption {

// Stands in for the schemes where a program does not link the subsystem: protects and opens
// nothing (none, with the failed scheme's error type where one is given), and no key is
// available.
class InertEncryptionHelpers final : public ::HVXEncryptionHelpers {
 public:
  // The int64_t* for the encryption type is not written, so the caller's variable keeps its
  // earlier value. Only the empty result and the error carry the answer.
  std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t* error) override {
    return fail("encryptMessage", error, HVXEncryptionErrorTypePublicPrivateEncryptionFailed);
  }
  std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data&, const URI&, const URI&, const URI&, const Token&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t* error) override {
    return fail("decryptMessage", error, HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
  }
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
      const Token&, const URI&, const URI&, const URI&, const std::optional<hvx::Data>&, int64_t, bool, bool,
      int64_t) override {
    logNotYetAvailable("HVXEncryptionHelpers", "noteEncryptionError");
  }
  std::optional<hvx::Data> encryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    // The AES forms have no error parameter, so they pass a null pointer and 0, and the empty
    // result is the only sign of failure.
    return fail("encryptDataWithAESKey", nullptr, 0);
  }
  std::optional<hvx::Data> decryptDataWithAESKeyData(const std::optional<hvx::Data>&,
                                                     const std::optional<hvx::Data>&) override {
    return fail("decryptDataWithAESKey", nullptr, 0);
  }
  std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, const std::string&, uint32_t, int64_t, int64_t, int64_t* error) override {
    return fail("encryptLocalDeliveryPayload", error, HVXEncryptionErrorTypePublicPrivateEncryptionFailed);
  }
  std::optional<hvx::Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const hvx::Data&, const std::string&, uint32_t, const std::string&, int64_t, int64_t, int64_t* error) override {
    return fail("decryptLocalDeliveryPayload", error, HVXEncryptionErrorTypePublicPrivateDecryptionFailed);
  }
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t,
                                                                                 const std::string&) override {
    logNotYetAvailable("HVXEncryptionHelpers", "areDataProtectionKeysAvailable");
    // The answer is false for each service, protection class and device, in keeping with the local
    // delivery methods above, which can neither seal nor open a payload.
    return false;
  }

 private:
  // An errorType of 0 stands for no error type to report and is never written, so a caller's
  // variable is not overwritten with 0 on a failed call. The pointer is tested as well, since it
  // may be null.
  static std::optional<hvx::Data> fail(std::string_view operation, int64_t* error, int64_t errorType) {
    logNotYetAvailable("HVXEncryptionHelpers", operation);
    if (error && errorType != 0) *error = errorType;
    return std::nullopt;
  }
};

}  // namespace hvx::encryption
