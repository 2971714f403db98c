// An account send path that sends nothing: each send is reported once, as the last call, with
// response code 2 and no error; no send context, nothing reflected to the default paired device.
// Tests and fuzz targets derive from it and override only what their case looks at.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "platform/messaging/HVXSendResponseCodes.h"

namespace hvx::accounts::testing {

class QuietAccountSendSide : public ::hvx::accounts::AccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, AccountMessageSend send) override {
    if (send.completionBlock) send.completionBlock(hvx::kSendResponseFailed, std::nullopt, true);
  }
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount&) override {
    return nullptr;
  }
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters>, WillSend,
                                     Completion completion) override {
    notSent(completion);
  }
  void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters>, std::shared_ptr<HVXDService>,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext>, WillSend,
                                                  Completion completion) override {
    notSent(completion);
  }
  void sendRemotely(::HVXDAccount&, std::shared_ptr<HVXSendParameters>, std::optional<hvx::Data>,
                    std::optional<HVXProtobuf>, WillSend, Completion completion) override {
    notSent(completion);
  }
  bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const ::HVXDAccount&,
                                                                  const std::optional<std::string>&) override {
    return false;
  }
  void sendServerMessage(::HVXDAccount&, const std::optional<hvx::ValueDictionary>&, int64_t,
                         Completion completion) override {
    notSent(completion);
  }

 protected:
  static void notSent(Completion& completion) {
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
  }
};

}  // namespace hvx::accounts::testing
