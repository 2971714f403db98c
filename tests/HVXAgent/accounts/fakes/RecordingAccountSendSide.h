// The account send path the tests of its callers read: every send of each kind is kept, with
// the account it came from and its completion, until the test answers it. Knobs choose the
// answers given at once and the send context made for a thread send. Main queue, like the
// path it stands in for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"

namespace hvx::accounts::testing {

class RecordingAccountSendSide final : public QuietAccountSendSide {
 public:
  // A send with parameters, without a thread context.
  struct ParametersSend {
    std::string sender;  // the account's unique ID
    std::shared_ptr<HVXSendParameters> parameters;
    WillSend willSend;
    Completion completion;
  };
  // A send with parameters in a thread context.
  struct ThreadSend {
    std::shared_ptr<HVXSendParameters> parameters;
    std::shared_ptr<HVXDService> service;
    std::shared_ptr<const HVXDAccountSendMessageContext> context;
    Completion completion;
  };
  // A send that goes to the server, the parameters as they were when it was asked.
  struct RemoteSend {
    HVXSendParameters parameters;
    std::optional<hvx::Data> data;
    Completion completion;
  };
  struct ServerMessage {
    std::optional<hvx::ValueDictionary> payload;
    int64_t command = 0;
  };

  // ---- what was sent, oldest first ----
  std::vector<AccountMessageSend> messageSends;
  std::vector<std::string> messageSenders;  // the account of each message send
  std::vector<ParametersSend> parameterSends;
  std::vector<ThreadSend> threadSends;
  std::vector<RemoteSend> remoteSends;
  std::vector<ServerMessage> serverMessages;

  // ---- knobs ----
  // The (code, last call) answers each message send gets at once, in order; an error with the
  // code goes with every answer but code 0's.
  std::vector<std::pair<int64_t, bool>> messageAnswers;
  // The code a server message is answered with (last call, no error).
  int64_t serverMessageCode = hvx::kSendResponseFailed;
  // Whether a send context is made from the account's service (else none), its data
  // protection class (2: class D) and its switch flag.
  bool makesSendContexts = false;
  uint32_t dataProtectionClass = 2;
  bool silentlyFail = false;
  // A thread send throws instead of being kept.
  bool throwOnThreadSend = false;
  // A thread send is answered with this code (last call) as soon as it is kept.
  std::optional<int64_t> threadSendAnswerAtOnce;

  // ---- answers, with an error for every code but 0 ----
  void answerMessageSend(size_t index, int64_t code, bool lastCall) {
    messageSends.at(index).completionBlock(code, errorFor(code), lastCall);
  }
  void answerThreadSend(size_t index, int64_t code, bool lastCall) {
    threadSends.at(index).completion(code, errorFor(code), lastCall);
  }

  void sendMessage(::HVXDAccount& account, AccountMessageSend send) override {
    for (const auto& [code, last] : messageAnswers) {
      if (send.completionBlock) send.completionBlock(code, errorFor(code), last);
    }
    messageSenders.push_back(account.uniqueID());
    messageSends.push_back(std::move(send));
  }
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount& account) override {
    if (!makesSendContexts) return nullptr;
    std::shared_ptr<HVXDService> service = account.service();
    if (!service) return nullptr;
    auto context = std::make_shared<HVXDAccountSendMessageContext>();
    context->setServiceIdentifier(service->identifier());
    context->setServicePushTopic(service->pushTopic());
    context->setServiceCadenzIdentifiers(service->cadenzIdentifiers());
    context->setServiceAdHocType(service->adHocServiceType());
    context->setDataProtectionClass(dataProtectionClass);
    context->setSilentlyFailMessagesOnSwitch(silentlyFail);
    context->setIsRegistrationActive(true);
    return context;
  }
  void sendMessageWithSendParameters(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                                     WillSend willSend, Completion completion) override {
    parameterSends.push_back({account.uniqueID(), std::move(parameters), std::move(willSend), std::move(completion)});
  }
  void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters> parameters,
                                                  std::shared_ptr<HVXDService> service,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                                  WillSend, Completion completion) override {
    if (throwOnThreadSend) throw std::runtime_error("send path failed");
    threadSends.push_back({std::move(parameters), std::move(service), std::move(context), std::move(completion)});
    if (threadSendAnswerAtOnce) answerThreadSend(threadSends.size() - 1, *threadSendAnswerAtOnce, true);
  }
  void sendRemotely(::HVXDAccount&, std::shared_ptr<HVXSendParameters> parameters, std::optional<hvx::Data> data,
                    std::optional<HVXProtobuf>, WillSend, Completion completion) override {
    remoteSends.push_back({*parameters, std::move(data), std::move(completion)});
  }
  void sendServerMessage(::HVXDAccount&, const std::optional<hvx::ValueDictionary>& payload, int64_t command,
                         Completion completion) override {
    serverMessages.push_back({payload, command});
    if (completion) completion(serverMessageCode, std::nullopt, true);
  }

 private:
  static std::optional<HVXError> errorFor(int64_t code) {
    if (code == 0) return std::nullopt;
    return HVXError(std::string(HVXSendErrorDomain), code);
  }
};

}  // namespace hvx::accounts::testing
