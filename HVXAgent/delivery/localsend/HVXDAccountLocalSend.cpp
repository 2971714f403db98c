#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"

// Interfaces first; the request bookkeeping follows.

namespace {
void completeNotSent(hvx::accounts::AccountMessageSend::Completion completion) {
  if (!completion) return;
  platform::Queue::main().async([completion = std::move(completion)]() mutable {
    completion(1, HVXError(std::string(HVXSendErrorDomain), 1), true);
  });
}
}  // namespace

void HVXDAccount::_sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
    const HVXSendParameters&, const LocalDestinationMap&, const std::optional<hvx::Data>&,
    const std::optional<HVXProtobuf>&, hvx::accounts::AccountMessageSend::Completion completionBlock) {
  completeNotSent(std::move(completionBlock));
}

void HVXDAccount::_sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
    const HVXSendParameters&, const std::shared_ptr<HVXDService>&, const LocalDestinationMap&,
    const std::optional<hvx::Data>&, const std::optional<HVXProtobuf>&,
    const std::shared_ptr<const HVXDAccountSendMessageContext>&,
    hvx::accounts::AccountMessageSend::Completion completionBlock) {
  completeNotSent(std::move(completionBlock));
}
