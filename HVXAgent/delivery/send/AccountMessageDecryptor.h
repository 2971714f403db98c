#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/AccountMessageDecryption.h"

namespace hvx::delivery {

// The accounts' decryption of incoming data: the encryption controller opens it with the
// account's registration certificate as its identity, for the account's service, at priority
// 200. Keeps no state.
class AccountMessageDecryptor final : public hvx::accounts::AccountMessageDecryption {
 public:
  static std::shared_ptr<AccountMessageDecryptor> create() { return std::make_shared<AccountMessageDecryptor>(); }

  // An inactive registration, or no encryption controller, fails at once with error type
  // HVXEncryptionErrorTypeInvalidCredentials, so the incoming message is not left waiting.
  void decryptMessageData(::HVXDAccount& account, const hvx::Data& data, const std::optional<std::string>& myURI,
                          const std::string& fromURI, const std::optional<hvx::Data>& token, int64_t encryptionType,
                          DecryptCompletion completion) override;
};

}  // namespace hvx::delivery
