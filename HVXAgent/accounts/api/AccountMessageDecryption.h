#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

class HVXDAccount;

namespace hvx::accounts {

// The receive side of an account's encryption: opens the data of an incoming message with the
// receiving account's own identity. Kept apart from the send side, so that receiving needs
// nothing of sending. halvixd installs it (hvx::Instances); without one, HVXDAccount answers
// every decryption as not attempted.
class AccountMessageDecryption : public hvx::SharedInstance<AccountMessageDecryption> {
 public:
  using DecryptCompletion = AccountSendCallbacks::DecryptCompletion;

  virtual ~AccountMessageDecryption() = default;

  // Opens `data` sent by `fromURI` (from the device of `token`) to `myURI` (the account's best
  // URI when none) with the account's identity. `completion` gets (token, type, success,
  // plaintext or none, error type: 0 on success), once; an account whose registration is not
  // active fails at once. Any queue; the completion runs on the encryption controller's queue.
  virtual void decryptMessageData(::HVXDAccount& account, const hvx::Data& data,
                                  const std::optional<std::string>& myURI, const std::string& fromURI,
                                  const std::optional<hvx::Data>& token, int64_t encryptionType,
                                  DecryptCompletion completion) = 0;
};

}  // namespace hvx::accounts
