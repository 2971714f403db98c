// The store's answer to an outgoing message and what it releases the message to: the account's
// send entry, the paired device's stored deliveries, or the non-urgent window.
#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/store/handoff/HVXDaemonLocalDelivery.h"
#include "HVXAgent/store/handoff/HandOffLogNames.h"
#include "HVXAgent/store/handoff/HandOffQueues.h"
#include "HVXAgent/store/handoff/PersistedUpdateGate.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXSendResponseCodes.h"

namespace hvx::store {
namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");

// Results for the client's completion. In the calls this file makes with them, 11 goes out with
// lastCall false and the others with lastCall true, which ends the exchange.
constexpr int64_t kResponseSuccess = 0;
constexpr int64_t kResponseFailed = hvx::kSendResponseFailed;
constexpr int64_t kResponseException = 10;
constexpr int64_t kResponsePersisted = 11;
constexpr int64_t kResponseDataProtectionClassUnavailable = 18;

HVXError sendError(int64_t code) { return HVXError(std::string(HVXSendErrorDomain), code); }

// Removes the stored row once the message has a final outcome. When no store exists for the class,
// it logs and returns, so callers need not check first.
void deleteStoredMessage(uint32_t dataProtectionClass, const std::string& guid,
                         const std::optional<std::string>& alternateGUID) {
  HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
  if (!store) {
    QLWarn("No message store for %@ to delete outgoing message %@", handOffClassName(dataProtectionClass), guid);
    return;
  }
  store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
}

// Clears the sent mark by passing false for it. Without a store for the class it does nothing.
void markUnsent(uint32_t dataProtectionClass, const std::string& guid) {
  if (HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass)) {
    store->markOutgoingMessageWithGUIDAsSent(guid, false);
  }
}

// The code-11 update of a stored message: the client must not replay it after a daemon crash.
void notifyPersisted(const HandOffRequest& request, const std::string& serviceName) {
  // A request may carry no completion; then nobody is waiting for the update and the log lines are
  // skipped too.
  if (!request.completion) return;
  const HVXSendParameters& parameters = *request.parameters;
  // A full queue only adds an explanation to the log. Code 11 is sent either way.
  if (request.localQueueFull) {
    QLLog(
        "Telling clients (via HVXResponsePersisted) not to replay this message if the daemon crashes because the %@ "
        "priority queue (dataProtectionClass: %@) is full",
        handOffPriorityName(parameters.priority()), handOffClassName(request.dataProtectionClass));
  }
  QLLog("Notifying client HVXResponsePersisted(%d) for %@ id %@ alt %@", kResponsePersisted, serviceName,
        parameters.identifier(), parameters.alternateCallbackID());
  // The call is marked as not the last, because a later call still has to bring the final result.
  request.completion(kResponsePersisted, std::nullopt, false);
}

// The non-urgent path, on the main queue: the window sends the message later.
void leaveToNonUrgentWindow(const std::shared_ptr<HandOffRequest>& request, const std::string& guid) {
  const HVXSendParameters& parameters = *request->parameters;
  // A missing account ID becomes an empty string, so the lookup and the log line below can use it
  // without another check.
  const std::string accountUUID = parameters.accountUUID().value_or(std::string());
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(accountUUID) : nullptr;
  // The account is looked up again here because this runs later, in a block posted to the main
  // queue. If it is not found, the stored row is deleted before the failure goes out, so a message
  // reported as failed does not stay behind in the store.
  if (!account) {
    QLLog("No account found for ID: %@", accountUUID);
    QLLogBacktrace(kDaemonLog);
    deleteStoredMessage(request->dataProtectionClass, guid, parameters.alternateCallbackID());
    if (request->completion) request->completion(kResponseFailed, sendError(kResponseFailed), true);
    return;
  }
  std::shared_ptr<HVXDService> service = account->service();
  // Code 11 must go out before the final code 0 below, since nothing may follow a last call. The
  // request's own service name stands in when the account has no service.
  notifyPersisted(*request, service ? service->identifier() : request->serviceName);
  hvx::logDebug(kDaemonLog,
                "account %@ sendMessage: %@ to: %@ identifier: %@ guid: %@ - non-urgent message has been persisted.",
                accountUUID, parameters.message() ? "<message>" : "<none>", request->destinations,
                parameters.identifier(), guid);
  // Prompts the pipeline to look at waiting non-urgent messages now. The message is already in the
  // store, so the call needs no reference to it.
  if (std::shared_ptr<hvx::core::DaemonMessagePipeline> pipeline = hvx::core::DaemonMessagePipeline::sharedInstance()) {
    pipeline->_processOutgoingNonUrgentInternetMessages();
  }
  if (request->completion) {
    QLLog(
        "Non-urgent message send %@ will be maintained by us from now on, alerting sender that it's been persisted "
        "and scheduled for sending.",
        parameters.identifier());
    // Code 0 means here that the daemon has taken the message over, not that it was delivered. The
    // client hears 11 with lastCall false, then 0 with lastCall true, and the row stays stored for
    // the later send.
    request->completion(kResponseSuccess, std::nullopt, true);
  }
}

// The send action of a stored message that may go now or belongs to a local ad-hoc service.
void runSendAction(const std::shared_ptr<HandOffRequest>& request, const std::string& guid, bool canSend) {
  const HVXSendParameters& parameters = *request->parameters;
  if (canSend) {
    HandOff::
        _forwardSendMessageToAccountWithSendParametersServiceThreadContextGuidDataProtectionClassWillSendBlockCompletionBlock(
            request->parameters, request->service, request->context, guid, request->dataProtectionClass,
            request->willSend, request->completion);
    return;
  }
  LocalDelivery::_sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityDataProtectionClass(
      parameters.accountUUID(), request->context, parameters.priority(), request->dataProtectionClass);
}

// The send action of a stored message, after the admission step for a local ad-hoc service.
void sendStoredMessage(const std::shared_ptr<HandOffRequest>& request, const std::string& guid, bool canSend) {
  const HVXSendParameters& parameters = *request->parameters;
  // Only local ad-hoc services go through the admission check at this point; other messages go
  // straight to the send action.
  if (request->isLocalAdHocService) {
    const std::string logString =
        "message " + parameters.identifier().value_or(std::string("(null)")) + " on service " + request->serviceName;
    // The check asserts that it is running on the queue it is given, so for a local ad-hoc service
    // the store's answer has to arrive on the queue of the message's priority.
    const platform::Queue queue = handOffQueueOfPriority(parameters.priority());
    HandOff::
        _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
            request->serviceName, request->serviceCadenzIdentifiers, parameters, logString, queue,
            [request, guid, canSend](bool admitted) {
              // There are three outcomes: admitted runs the send action, refused with canSend true
              // puts the row back to unsent, and refused with canSend false changes nothing, as
              // the row was not taken for sending.
              if (admitted) {
                runSendAction(request, guid, canSend);
              } else if (canSend) {
                // The store kept it as being sent; refused, it must wait unsent for the
                // stored deliveries, which take only unsent messages.
                markUnsent(request->dataProtectionClass, guid);
              }
            });
  } else {
    // The caller gets here only with canSend true or a local ad-hoc service, so in this branch
    // canSend is true and the message goes to the account.
    runSendAction(request, guid, canSend);
  }
}

// Turns the store's answer into one of three paths. Not stored ends with code 18; stored and
// either sendable or local ad-hoc starts the send at once; any other stored message is left to the
// non-urgent window. For example, stored true and canSend false on a service that is not local
// ad-hoc takes the last path.
void handleStoreAnswer(const std::shared_ptr<HandOffRequest>& request, const std::string& guid, bool stored,
                       bool canSend) {
  const HVXSendParameters& parameters = *request->parameters;
  // Nothing was stored, so there is no row to delete, and the single final call is all the client
  // hears.
  if (!stored) {
    if (request->completion) {
      request->completion(kResponseDataProtectionClassUnavailable, sendError(kResponseDataProtectionClassUnavailable),
                          true);
      QLLog("Persisting message failed guid: %@  params: %@, failing with HVXResponseDataProtectionClassUnavailable",
            guid, parameters.identifier());
    }
    return;
  }
  if (canSend || request->isLocalAdHocService) {
    // The send goes on while the row reaches the disk; code 11 waits for it, and the client
    // hears it before anything the send path reports (the gate holds those until then).
    std::shared_ptr<PersistedUpdateGate> gate = PersistedUpdateGate::create(request->completion);
    const std::shared_ptr<HandOffRequest> original = request;
    // The request is copied so that only the copy reports through the gate. The original keeps the
    // direct completion, which notifyPersisted needs in order to get code 11 out ahead of the
    // results being held.
    auto gated = std::make_shared<HandOffRequest>(*request);
    gated->completion = gate->completion();
    sendStoredMessage(gated, guid, canSend);
    // The block holds both the gate and the original request, because it may run after this
    // function has returned.
    auto openGate = [gate, original] {
      gate->open([&original](const SendCompletion&) { notifyPersisted(*original, original->serviceName); });
    };
    HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(request->dataProtectionClass);
    if (store) {
      // The block is to come back on the queue this function is running on, not on whichever queue
      // finishes the write.
      store->performWhenStoredMessagesDurable(platform::Queue::current(), std::move(openGate));
    } else {
      // With no store there is no write to wait for. The gate still has to be opened, or the
      // results it holds would never reach the client.
      openGate();
    }
  } else {
    // The window path works on the main queue, so the request and guid are captured by value and
    // outlive this call.
    handOffPostToMain([request, guid] { leaveToNonUrgentWindow(request, guid); });
  }

  // An urgent local message left waiting while the paired device has urgent room: let the
  // room handler pick up what waits.
  if (parameters.priority() == 300 && request->isLocalAdHocService && !canSend) {
    std::shared_ptr<HVXUTunDeliveryController> tunnel = HVXUTunDeliveryController::sharedInstance();
    // Room is checked now, but the handler runs later on the main queue, so the room may have
    // changed by then.
    if (tunnel && tunnel->hasSpaceForMessagesWithPriorityDataProtectionClass(300, request->dataProtectionClass)) {
      // Only the class is copied into the block, so the posted work does not keep the whole
      // request alive.
      const uint32_t dataProtectionClass = request->dataProtectionClass;
      handOffPostToMain([dataProtectionClass] {
        LocalDelivery::_handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
            std::vector<uint32_t>{dataProtectionClass}, std::nullopt);
      });
    }
  }
}

}  // namespace

// Both conditions must hold. Priority 200 on a service that is not local ad-hoc gives true;
// priority 300 gives false on any service, and a local ad-hoc service gives false at any priority.
bool HandOff::_canBulkMessageWithPriorityAdHocServiceType(int64_t priority, uint32_t adHocServiceType) {
  return priority != 300 && !isLocalAdHocServiceType(adHocServiceType);
}

bool HandOff::_canBulkMessageWithParameters(const HVXSendParameters& parameters) {
  // The type stays 0 when the controller, the account ID, the account or its service is missing,
  // and the rule is then applied to 0 instead of failing.
  uint32_t adHocServiceType = 0;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (accounts && parameters.accountUUID()) {
    if (std::shared_ptr<HVXDAccount> account = accounts->accountWithUniqueID(*parameters.accountUUID())) {
      if (std::shared_ptr<HVXDService> service = account->service()) adHocServiceType = service->adHocServiceType();
    }
  }
  return _canBulkMessageWithPriorityAdHocServiceType(parameters.priority(), adHocServiceType);
}

// Packs the request into the callback the store runs with its answer. The request is moved to
// shared storage, so copies of the callback and the blocks posted later all refer to one object.
HVXDMessageStore::OutgoingCompletion HandOff::storeCompletionForRequest(HandOffRequest request) {
  auto shared = std::make_shared<HandOffRequest>(std::move(request));
  // The code behind this callback dereferences the parameters without checking, so a null pointer
  // is replaced by an empty object here, once for all of it.
  if (!shared->parameters) shared->parameters = std::make_shared<HVXSendParameters>();
  return [shared](const std::string& guid, bool stored, bool canSend) {
    handleStoreAnswer(shared, guid, stored, canSend);
  };
}

void HandOff::
    _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
        const std::optional<std::string>& serviceIdentifier, const std::vector<std::string>& serviceCadenzIdentifiers,
        const HVXSendParameters& parameters, const std::optional<std::string>& logString,
        const platform::Queue& fromQueue, std::function<void(bool canSend)> completion) {
  // Callers must already be on the queue they pass. The bypass, urgent and no-interface paths
  // answer synchronously on it, before this function returns.
  fromQueue.assertCurrent("_performCadenzCheckAndSend");
  std::vector<std::string> identifiers = serviceCadenzIdentifiers;
  // A non-empty override replaces the service's list and is not merged with it: service [a, b]
  // with override [c] checks only [c]. An empty override is ignored.
  if (std::optional<std::vector<std::string>> override = parameters.cadenzIdentifiersOverride();
      override && !override->empty()) {
    identifiers = *override;
  }
  const int64_t priority = parameters.priority();
  QLLog(
      "Performing cadenz check for priority %@ for account %@ serviceIdentifier %@ cadenzIdentifiers %@ bypassCadenz "
      "%@  logString: %@",
      priority == 300 ? "URGENT" : "non-urgent", parameters.accountUUID(), serviceIdentifier, identifiers,
      yesNo(parameters.bypassCadenz()), logString);
  // Bypass is tested before the priority, so a bypassing message never reaches the cadenz
  // interface, not even for the report made for urgent ones.
  if (parameters.bypassCadenz()) {
    if (completion) completion(true);
    return;
  }
  std::shared_ptr<HVXCadenzInterface> cadenz = HVXCadenzInterface::sharedInstance();
  // Urgent messages are admitted without waiting for an answer. The completion runs first, and the
  // check that follows is given no callback because its result could not change anything.
  if (priority == 300) {
    if (completion) completion(true);
    // The usage-budget service still learns of the urgent message.
    if (cadenz) {
      cadenz->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
          std::move(identifiers), priority, logString.value_or(std::string()), fromQueue, nullptr);
    }
    return;
  }
  if (!cadenz) {
    // No admission interface: nothing can refuse the message.
    if (completion) completion(true);
    return;
  }
  // Here the answer decides. The completion is moved into the callback, which may outlive this
  // call, and is tested there because a caller may pass an empty one.
  cadenz->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::move(identifiers), priority, logString.value_or(std::string()), fromQueue,
      [completion = std::move(completion)](bool canSend) {
        if (completion) completion(canSend);
      });
}

void HandOff::_performCadenzCheckAndSendForAccountSendParametersLogStringFromQueueCompletionBlock(
    const ::HVXDAccount& account, const HVXSendParameters& parameters, const std::optional<std::string>& logString,
    const platform::Queue& fromQueue, std::function<void(bool canSend)> completion) {
  std::shared_ptr<HVXDService> service = account.service();
  std::optional<std::string> identifier;
  std::vector<std::string> identifiers;
  if (service) {
    identifier = service->identifier();
    identifiers = service->cadenzIdentifiers();
  }
  _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
      identifier, identifiers, parameters, logString, fromQueue, std::move(completion));
}

void HandOff::
    _forwardSendMessageToAccountWithSendParametersServiceThreadContextGuidDataProtectionClassWillSendBlockCompletionBlock(
        std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<HVXDService> service,
        std::shared_ptr<const HVXDAccountSendMessageContext> context, const std::string& guid,
        uint32_t dataProtectionClass, hvx::accounts::AccountSendCallbacks::WillSend willSend,
        SendCompletion completion) {
  if (!parameters) parameters = std::make_shared<HVXSendParameters>();
  const std::optional<std::string> alternateGUID = parameters->alternateCallbackID();
  if (std::optional<hvx::Data> data = parameters->data()) {
    hvx::logDebug(kDaemonLog, "account %@ sendMessage with data size: %d to: %@ identifier: %@ guid: %@",
                  parameters->accountUUID(), static_cast<int64_t>(data->size()), parameters->destinations(),
                  parameters->identifier(), guid);
  } else {
    hvx::logDebug(kDaemonLog, "account %@ sendMessage: %@ to: %@ identifier: %@ guid: %@", parameters->accountUUID(),
                  parameters->message() ? "<message>" : "<none>", parameters->destinations(), parameters->identifier(),
                  guid);
  }

  // Once the final result has gone (the last call, or the exception's answer) nothing more
  // passes to the caller and the stored copy is not deleted twice.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto wrapper = [completion, finished, guid, alternateGUID, dataProtectionClass](
                     int64_t code, const std::optional<HVXError>& error, bool lastCall) {
    if (*finished) return;
    if (completion) completion(code, error, lastCall);
    if (!lastCall) {
      QLLogDebug("Deleting sent outgoing message with guid %@? %@", guid, yesNo(lastCall));
      return;
    }
    QLLog("Deleting sent outgoing message with guid %@? %@", guid, yesNo(lastCall));
    *finished = true;
    deleteStoredMessage(dataProtectionClass, guid, alternateGUID);
  };
  try {
    HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
        parameters, std::move(service), std::move(context), std::move(willSend), std::move(wrapper));
  } catch (const std::exception& exception) {
    if (*finished) return;
    *finished = true;
    QLLog("Exception caught forwarding to account: %@", exception.what());
    QLLogBacktrace(kDaemonLog);
    QLLogSimulateCrashForException(exception.what());
    if (completion) {
      handOffPostToMain([completion] { completion(kResponseException, std::nullopt, true); });
    }
    QLLog("Deleting sent outgoing message with guid %@ after exception", guid);
    deleteStoredMessage(dataProtectionClass, guid, alternateGUID);
  }
}

}  // namespace hvx::store
