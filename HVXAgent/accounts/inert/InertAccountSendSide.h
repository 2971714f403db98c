#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/messaging/HVXSendResponseCodes.h"

namespace hvx::accounts {

// The account's send path until the send library installs its own: logs once, sends nothing and
// reports each send once, as the last call, with response code 2 and no error; makes no send
// context and reflects nothing to the default paired device.
class InertAccountSendSide final : public AccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, AccountMessageSend send) override {
    logNotYetAvailable("HVXDAccount", "sendMessage:bulkedPayload:...");
    if (send.completionBlock) send.completionBlock(hvx::kSendResponseFailed, std::nullopt, true);
  }
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount&) override {
    return nullptr;
  }
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters>, WillSend,
                                     Completion completion) override {
    notSent("sendMessageWithSendParameters", std::move(completion));
  }
  void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters>, std::shared_ptr<HVXDService>,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext>, WillSend,
                                                  Completion completion) override {
    notSent("sendMessageWithSendParametersThreadContext", std::move(completion));
  }
  void sendRemotely(::HVXDAccount&, std::shared_ptr<HVXSendParameters>, std::optional<hvx::Data>,
                    std::optional<HVXProtobuf>, WillSend, Completion completion) override {
    notSent("sendRemotely", std::move(completion));
  }
  bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const ::HVXDAccount&,
                                                                  const std::optional<std::string>&) override {
    return false;
  }
  void sendServerMessage(::HVXDAccount&, const std::optional<hvx::ValueDictionary>&, int64_t,
                         Completion completion) override {
    notSent("sendServerMessage", std::move(completion));
  }

 private:
  static void notSent(std::string_view operation, Completion completion) {
    logNotYetAvailable("HVXDAccount", operation);
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
  }
};

}  // namespace hvx::accounts
