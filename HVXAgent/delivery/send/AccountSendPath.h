#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/AccountSendSide.h"

namespace hvx::delivery {

// The account's send path, installed at start-up as the accounts' send side: the snapshot for
// the off-main path, the send entry (instance and class), the remote send through the delivery
// controller, the older all-arguments send, decryption with the account's identity, the
// default-device decision and bare server commands. Send codes and the bag switch:
// docs/formats.md, "Account send". Each operation's queue is the one AccountSendSide names.
class AccountSendPath final : public hvx::accounts::AccountSendSide,
                              public std::enable_shared_from_this<AccountSendPath> {
 public:
  static std::shared_ptr<AccountSendPath> create() { return std::make_shared<AccountSendPath>(); }

  void sendMessage(::HVXDAccount& account, hvx::accounts::AccountMessageSend send) override;
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount& account) override;
  void sendMessageWithSendParameters(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                                     WillSend willSend, Completion completion) override;
  void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters> parameters,
                                                  std::shared_ptr<HVXDService> service,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                                  WillSend willSend, Completion completion) override;
  void sendRemotely(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                    std::optional<hvx::Data> data, std::optional<HVXProtobuf> protobuf, WillSend willSend,
                    Completion completion) override;
  bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const ::HVXDAccount& account,
                                                                  const std::optional<std::string>& fromID) override;
  void sendServerMessage(::HVXDAccount& account, const std::optional<hvx::ValueDictionary>& payload, int64_t command,
                         Completion completion) override;
};

// Installs AccountSendPath as the accounts' send side, and AccountMessageDecryptor as their
// decryption.
void installAccountSendPath();

}  // namespace hvx::delivery
