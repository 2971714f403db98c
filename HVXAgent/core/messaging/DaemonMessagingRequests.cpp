/*
 * Carries client requests and the daemon's own error messages to the account, tunnel and
 * link-preference controllers. The requests built on movedToMainQueue re-post themselves with a
 * copied context when called off the main queue, so their bodies run on the second entry. The
 * server-message, Wi-Fi and link-preference requests then ask a MessagingClientChecks about the
 * calling connection before they change anything; the implementation here answers from a weakly
 * held client registry. Results arrive later in completion blocks, which log them, tell the
 * requesting client or run the caller's completion.
 */
#include "HVXAgent/core/messaging/DaemonMessagingRequests.h"

#include <cstdio>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/messaging/MainQueueRequest.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/Backtrace.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::core {

namespace {

// Server and error sends write their debug lines to the first handle; the OTR test and the
// global-link restart write to the second.
constexpr hvx::LogHandle kMessagingLog = OSLogHandleForHVXCategory("Daemon");
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Daemon");

// Adapts the client registry to the checks interface. Each method locks the weak pointer for the
// length of its call, so the registry cannot be destroyed midway, and a registry that is gone
// gives the refusing answer: no listener ID, false or a null proxy.
class RegistryClientChecks final : public MessagingClientChecks {
 public:
  explicit RegistryClientChecks(std::weak_ptr<HVXDaemonClientRegistry> clients) : clients_(std::move(clients)) {}

  std::optional<std::string> entitledListenerID(const std::shared_ptr<QLLocalObject>& localObject,
                                                std::string_view entitlement,
                                                const std::optional<std::string>& service) override {
    std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
    if (!clients) return std::nullopt;
    std::optional<std::string> listenerID;
    // The block writes to a local captured by reference, so this relies on the registry running it
    // before the call returns. If the block is not run, or the client is not entitled, listenerID
    // stays empty and the caller reads that as a refusal.
    clients->validateListenerForLocalObjectAndPerformBlock(localObject, [&](size_t index) {
      if (clients->clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, service, entitlement, true)) {
        listenerID = clients->listenerIDAtIndex(index);
      }
    });
    return listenerID;
  }

  bool isEntitled(const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
                  const std::optional<std::string>& service) override {
    std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
    return clients &&
           clients->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(localObject,
                                                                                                      entitlement, service);
  }

  ::HVXDaemon::EventProxy broadcasterForLocalObject(const std::shared_ptr<QLLocalObject>& localObject,
                                                    const std::shared_ptr<QLMessageContext>& context) override {
    std::shared_ptr<HVXDaemonClientRegistry> clients = clients_.lock();
    return clients ? clients->broadcasterForLocalObjectMessageContext(localObject, context) : nullptr;
  }

 private:
  const std::weak_ptr<HVXDaemonClientRegistry> clients_;
};

// The command of a request: an integer number (a bool is no command).
std::optional<int64_t> commandNumber(const std::optional<hvx::Value>& command) {
  // The bool is turned away before as<int64_t>() sees it, so true cannot become command 1,
  // whatever that conversion does with a bool.
  if (!command || command->kind() == hvx::Value::Kind::Bool) return std::nullopt;
  return command->as<int64_t>();
}


}  // namespace

// The result does not keep the registry alive, so the registry's owner decides how long the checks
// can succeed.
std::shared_ptr<MessagingClientChecks> makeRegistryClientChecks(std::weak_ptr<HVXDaemonClientRegistry> clients) {
  return std::make_shared<RegistryClientChecks>(std::move(clients));
}

// The gates run in order: account, entitlement, command number, budget; the first that fails ends
// the request. The budget is asked last, so a request refused for one of the other reasons never
// reaches the traffic monitor.
void DaemonMessagingRequests::sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(
    const std::optional<hvx::ValueDictionary>& payload, const std::optional<hvx::Value>& command,
    const std::optional<std::string>& accountUniqueID, const QLMessageContext& context) {
  // The lambda copies *this, which shares clients_, and the arguments, because the caller's
  // references may be gone when the main queue runs it. It is mutable so that the non-const method
  // can be called on the captured copy. On that second entry the main queue is current,
  // movedToMainQueue returns false and the body goes on.
  if (movedToMainQueue(context, [self = *this, payload, command, accountUniqueID](const QLMessageContext& moved) mutable {
        self.sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(payload, command, accountUniqueID, moved);
      })) {
    return;
  }
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account =
      accounts && accountUniqueID ? accounts->accountWithUniqueID(*accountUniqueID) : nullptr;
  if (!account) {
    QLLog("No account found for ID: %@", accountUniqueID);
    return;
  }
  // An account without a service leaves the identifier empty; the entitlement check is still made,
  // with that empty optional.
  std::shared_ptr<HVXDService> service = account->service();
  const std::optional<std::string> serviceIdentifier =
      service ? std::optional<std::string>(service->identifier()) : std::nullopt;
  // A missing checks object gives the same empty result as a refusal. The ID is kept, not just
  // tested, because it names the requestor to the traffic monitor below.
  std::optional<std::string> listenerID =
      clients_ ? clients_->entitledListenerID(context.localObject(), kHVXMessagingEntitlement, serviceIdentifier)
               : std::nullopt;
  if (!listenerID) return;

  const std::optional<int64_t> number = commandNumber(command);
  if (!number) {
    QLWarn("Ignoring a server message without a command number on account: %@", account->uniqueID());
    return;
  }
  // A missing monitor is treated like a spent budget: the message is not sent.
  std::shared_ptr<HVXTrafficMonitor> traffic = HVXTrafficMonitor::sharedInstance();
  if (!traffic || !traffic->noteOutgoingServerMessageForServiceServiceTypeRequestor(
                      serviceIdentifier.value_or(""), service ? service->adHocServiceType() : 0, *listenerID)) {
    QLWarn("*** Over budget, failing sendMessage on account: %@", account->uniqueID());
    return;
  }
  // The context is only a reference and may be gone when the completion runs, so the block
  // captures a text made from it now. A priority of 5 gives "<context priority 5>".
  const std::string contextText = "<context priority " + std::to_string(context.priority()) + ">";
  account->sendServerMessageCommandCompletionBlock(
      payload, *number, [contextText](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
        hvx::logDebug(kMessagingLog, "sendServerMessage updated with responseCode %ld error %@  lastCall %@ - messageContext %@",
                      code, error ? error->description() : std::string("(null)"), lastCall ? "YES" : "NO",
                      contextText);
      });
}

void DaemonMessagingRequests::setPreferInfraWiFiServiceMessageContext(bool preferInfraWiFi,
                                                                      const std::optional<std::string>& service,
                                                                      const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, preferInfraWiFi, service](const QLMessageContext& moved) mutable {
        self.setPreferInfraWiFiServiceMessageContext(preferInfraWiFi, service, moved);
      })) {
    return;
  }
  // The tests run left to right: the service is known to be present before it is dereferenced
  // below, and the checks object before it is called. A failed test ends the request without a log
  // line here.
  if (!service || !clients_ || !clients_->isEntitled(context.localObject(), kHVXPreferInfraWiFiEntitlement, service)) {
    return;
  }
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerSetPreferInfraWiFiServices(preferInfraWiFi, {*service});
  }
}

void DaemonMessagingRequests::setLinkPreferencesServiceMessageContext(
    const std::optional<hvx::ValueDictionary>& preferences, const std::optional<std::string>& service,
    const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, preferences, service](const QLMessageContext& moved) mutable {
        self.setLinkPreferencesServiceMessageContext(preferences, service, moved);
      })) {
    return;
  }
  if (!service || !clients_ || !clients_->isEntitled(context.localObject(), kHVXLinkPreferencesEntitlement, service)) {
    return;
  }
  // The manager is updated before the delivery controller is called, because the second call
  // carries only the service name and not the preferences. Swapped, the peer could be told of a
  // change whose values are not stored yet. Missing preferences are passed on as an empty
  // dictionary, so the update still takes place.
  if (std::shared_ptr<HVXLinkPreferencesManager> links = HVXLinkPreferencesManager::sharedInstance()) {
    links->updateServiceWithPreferences(*service, preferences.value_or(hvx::ValueDictionary()));
  }
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerSetLinkPreferences(*service);
  }
}

void DaemonMessagingRequests::startOTRTestPriorityMessageContext(const std::optional<std::string>& topic,
                                                                 int64_t priority, const QLMessageContext& context) {
  if (movedToMainQueue(context, [self = *this, topic, priority](const QLMessageContext& moved) mutable {
        self.startOTRTestPriorityMessageContext(topic, priority, moved);
      })) {
    return;
  }
  QLLog(kTransportLog, "start OTR test for %@", topic);
  QLLog("start OTR test for %@", topic);
  std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance();
  if (!delivery) return;
  // The answer goes to this connection's client only, whoever else listens to the topic.
  const std::weak_ptr<QLLocalObject> requester = context.localObject();
  // Both captures are weak, so a slow negotiation keeps neither the connection nor the checks
  // alive. The block does not capture this either, so the request object may be gone by the time
  // it runs.
  const std::weak_ptr<MessagingClientChecks> clients = clients_;
  delivery->findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(
      topic.value_or(""), priority,
      [requester, clients](const std::optional<std::string>& token, double setupTime,
                           const std::optional<HVXError>& error) {
        // Six decimals are printed, so 1.5 becomes 1.500000. snprintf writes at most 63 characters
        // and a terminator, so a very large double is cut short instead of overrunning the buffer.
        char setup[64];
        std::snprintf(setup, sizeof setup, "%.6f", setupTime);
        // The token is shortened for the log only; the client's callback gets it whole. The last
        // value is 1 when there was no error and 0 otherwise.
        QLLog(kTransportLog, "Completed forced OTR negotiation: token is %@, setupTime is %@, error==nil is %d",
              token ? QLTruncatedLoggingStringForString(*token) : std::string("(null)"), std::string(setup),
              static_cast<int64_t>(!error));
        std::shared_ptr<MessagingClientChecks> checks = clients.lock();
        std::shared_ptr<QLLocalObject> localObject = requester.lock();
        // The outcome is already logged at this point, so a client that has disconnected loses its
        // callback but not the log entry.
        if (!checks || !localObject) return;
        if (::HVXDaemon::EventProxy proxy = checks->broadcasterForLocalObject(localObject, nullptr)) {
          proxy->OTRTestCallbackTimeError(token, setupTime, error);
        }
      });
}

void DaemonMessagingRequests::testCloudTXConnectionMessageContext(const std::optional<std::string>&,
                                                                  const QLMessageContext&) {
  // The old link is stopped before a new one is asked for. Without a tunnel controller the two log
  // lines are all that happens.
  std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance();
  QLLog(kTransportLog, "clean up existing Trexa connection for cloud messaging");
  if (tunnel) tunnel->stopGlobalLink(std::string(kHVXDefaultPairedDeviceID));
  QLLog(kTransportLog, "start a new Trexa connection for cloud messaging");
  if (tunnel) tunnel->startGlobalLinkForDefaultPairedDevice();
}

// Static, and so without a context or clients_: the sender is the daemon itself. Resolves the
// account, the caller ID and the destinations in turn, then hands all of them to the account in
// one send call.
void DaemonMessagingRequests::sendErrorMessage(const std::optional<hvx::ValueDictionary>& message,
                                               const std::optional<std::string>& fromID,
                                               const std::vector<std::string>& destinations,
                                               const std::string& accountUniqueID, bool useDictAsTopLevel,
                                               const std::optional<hvx::Data>& dataToEncrypt, bool wantsResponse,
                                               double timeout, std::optional<int64_t> command, int64_t priority,
                                               hvx::accounts::AccountMessageSend::Completion completion) {
  // The expiration date is fixed when the request is made, not when the main queue gets to it.
  const hvx::Date expirationDate{platform::Clock::now() + timeout};
  // Everything is captured by value, since the reference parameters may be dead when the main
  // queue runs the work. The completion goes behind a shared_ptr so that this closure and the
  // block given to the account use the same callable.
  auto work = [message, fromID, destinations, accountUniqueID, useDictAsTopLevel, dataToEncrypt, wantsResponse,
               expirationDate, command, priority,
               completion = std::make_shared<hvx::accounts::AccountMessageSend::Completion>(std::move(completion))] {
    hvx::logDebug(kMessagingLog, "sendErrorMessage - finding Account");
    std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
    std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(accountUniqueID) : nullptr;
    if (!account) {
      hvx::logDebug(kMessagingLog, "No account found for ID: %@", accountUniqueID);
      QLLogBacktrace();
      // The caller (a message waiting for its error reply) must not wait for ever.
      if (*completion) (*completion)(2, HVXError(std::string(HVXSendErrorDomain), 2), true);
      return;
    }
    hvx::logDebug(kMessagingLog, "sendErrorMessage - got account %@", account->uniqueID());

    std::shared_ptr<HVXDService> service = account->service();
    // The prefix is stripped from the requested sender and from ksHandle before the choice, while
    // the aliases are passed as they stand. Without a service both trailing flags are false.
    const std::optional<std::string> ksHandle = account->ksHandle();
    const std::optional<std::string> callerID = HVXCopyCallerID(
        fromID ? std::optional<std::string>(hvx::_stripVZIDPrefix(*fromID)) : std::nullopt, account->aliasStrings(),
        ksHandle ? std::optional<std::string>(hvx::_stripVZIDPrefix(*ksHandle)) : std::nullopt,
        service && service->shouldRegisterUsingKSHandle(),
        service && HVXPrefersPhoneNumbersForServiceIdentifier(service->identifier()));
    QLLog("sendErrorMessage - using fromID %@ given aliases %@", callerID, account->aliasStrings());

    // Self aliases are resolved against this account, so this has to follow the account lookup.
    // The log line and the send below use the same resolved list.
    const std::vector<std::string> resolved = HVXDaemonURIsResolvingSelfAlias(destinations, account.get());
    // This guid ties together the log lines of one send. The account is not given it: the message
    // UUID argument below is empty.
    const std::string guid = StringGUID();
    // The payload's contents stay out of the log.
    const std::string shownMessage =
        message ? "<dictionary of " + std::to_string(message->size()) + " keys>" : std::string("(null)");
    QLLog("account %@ sendErrorMessage: %@ to: %@ - guid %@", account->uniqueID(), shownMessage, resolved, guid);

    // The bare values follow the order of the method's name: no bulked payload, payload encryption
    // off, no delivery status or context for it, no message UUID, no local delivery and an empty
    // will-send block. A missing caller ID goes in as an empty string.
    account
        ->sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
            message, std::nullopt, callerID.value_or(""), resolved, useDictAsTopLevel, dataToEncrypt, false,
            wantsResponse, expirationDate, command, false, std::nullopt, std::nullopt, priority, false, {},
            [completion, guid](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
              // The block can run more than once for a send; each report is passed on, and
              // lastCall marks the final one. An empty completion is skipped, as calling it would
              // fail.
              if (*completion) (*completion)(code, error, lastCall);
              hvx::logDebug(kMessagingLog, "Sent outgoing error message with guid %@. Last call? %@", guid,
                            lastCall ? "YES" : "NO");
            });
  };
  // On the main queue the work runs inline, so a caller there must be ready for its completion to
  // run before this method returns, as it does when the account is missing.
  if (platform::Queue::main().isCurrent()) {
    work();
  } else {
    platform::Queue::main().async(std::move(work));
  }
}

}  // namespace hvx::core
