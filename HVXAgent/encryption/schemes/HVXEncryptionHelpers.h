#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"

class CRNFullIdentity;
class CRNPublicIdentity;

namespace hvx::encryption {

// The schemes (::HVXEncryptionHelpers says what each operation does). Stateless: every call
// asks the key manager, the public-key store, the OTR controller, the pairing manager and the
// message-hash store afresh, and the message-protection functions are looked up by name once
// per call site.
//
// The hash of a protected message is tested and recorded only once the message was verified
// and opened (for the paired-device layer: its key verified and its payload decrypted), so a
// failed attempt never marks a message as seen; a hash that cannot be computed fails the
// opening (200) rather than passing for a duplicate.
class HVXEncryptionHelpers final : public ::HVXEncryptionHelpers {
 public:
  // The factory halvixd installs. Any thread.
  static std::shared_ptr<HVXEncryptionHelpers> create();

  std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID,
      int64_t* encryptionType, int64_t priority, int64_t* error) override;
  std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID, int64_t encryptionType,
      int64_t priority, int64_t* error) override;
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
      const Token& token, const URI& uri, const URI& fromURI, const URI& service,
      const std::optional<hvx::Data>& messageData, int64_t type, bool encrypt, bool remote,
      int64_t priority) override;
  std::optional<hvx::Data> encryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                     const std::optional<hvx::Data>& data) override;
  std::optional<hvx::Data> decryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                     const std::optional<hvx::Data>& data) override;

  std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data& payload, const std::string& deviceUniqueID, const std::string& service,
      uint32_t dataProtectionClass, int64_t encryptionType, int64_t priority, int64_t* error) override;
  std::optional<hvx::Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const hvx::Data& payload, const std::string& service, uint32_t dataProtectionClass,
      const std::string& deviceUniqueID, int64_t encryptionType, int64_t priority, int64_t* error) override;
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(
      const std::string& service, uint32_t dataProtectionClass, const std::string& deviceUniqueID) override;

 private:
  HVXEncryptionHelpers() = default;

  // The steps, each on the caller's encryption queue (checked). A failed step gives none.
  std::optional<hvx::Data> publicPrivateEncrypt(const hvx::Data& message, const URI& uri, const URI& fromURI,
                                                const URI& service, const Token& token,
                                                const std::optional<std::string>& deviceID, int64_t priority,
                                                bool* invalidItem);
  std::optional<hvx::Data> publicPrivateDecrypt(const hvx::Data& message, const URI& uri, const URI& fromURI,
                                                const URI& service, const Token& token,
                                                const std::optional<std::string>& deviceID, int64_t priority);
  std::optional<hvx::Data> otrEncrypt(const hvx::Data& message, const std::optional<std::string>& otrToken,
                                      int64_t priority);
  std::optional<hvx::Data> otrDecrypt(const hvx::Data& message, const std::optional<std::string>& otrToken,
                                      int64_t priority);
};

// This device's message-hash check of a protected message it has verified and opened:
// duplicate (seen before: its date is refreshed), fresh (recorded now) or none (no hash could
// be computed with the class D identity). Any thread.
enum class MessageHashCheck { fresh, duplicate, noHash };
MessageHashCheck checkAndRecordMessageHash(const hvx::Data& protectedMessage);

}  // namespace hvx::encryption
