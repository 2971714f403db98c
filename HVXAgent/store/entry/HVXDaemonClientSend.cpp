/*
 * Takes a client's send request from its dictionary form to the outgoing router and reports the
 * outcome to the client. The request first hops to the main queue, where caller, account,
 * destinations, sub-service and priority are settled, then to the priority queue, where
 * entitlements, traffic budget and encryption are applied before routing. Both stages change the
 * same parameters object, while the account's state travels in a thread context that is filled on
 * the main queue and read as const afterwards. Completions look the client up again through its
 * message context and fall back to a broadcast when it is gone.
 */
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"

#include <algorithm>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/pairing/api/HVXSwapletHelper.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/entry/SendEntryRules.h"
#include "HVXAgent/store/router/HVXDaemonOutgoingRouter.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Backtrace.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store {
namespace {

using entry::Strings;

std::string yesNo(bool value) { return value ? "YES" : "NO"; }

std::string describe(const std::optional<HVXError>& error) {
  if (!error) return "(null)";
  return error->domain() + " " + std::to_string(error->code());
}

HVXError inactiveDestinationError() {
  return HVXError(std::string(HVXSendErrorDomain), HVXDaemonClientSend::kInactiveDestinationCode,
                  hvx::ValueDictionary{{"Reason", hvx::Value(std::string(entry::kInactiveDestinationReason))}});
}

// The service name of a request: its sub-service when there is one, else its service.
std::string serviceNameOf(const HVXDAccountSendMessageContext& context) {
  // An empty sub-service counts as none. With neither name present the result is an empty string.
  if (context.subService() && !context.subService()->empty()) return *context.subService();
  return context.serviceIdentifier().value_or(std::string());
}

// None when there is no listener ID or when it does not hold a string.
std::optional<std::string> listenerIDText(const HVXDAccountSendMessageContext& context) {
  return context.listenerID() ? context.listenerID()->as<std::string>() : std::nullopt;
}

std::shared_ptr<hvx::core::DaemonClientAccess> clients() { return hvx::core::DaemonClientAccess::sharedInstance(); }

// The proxy back to the client that made the request; null when it is gone.
HVXDaemonClientSend::EventProxy requestingClientProxy(const std::shared_ptr<QLMessageContext>& context) {
  if (!context) return nullptr;
  std::shared_ptr<hvx::core::DaemonClientAccess> access = clients();
  return access ? access->broadcasterForLocalObjectMessageContext(context->localObject(), context) : nullptr;
}

// Reports under mainAccountUUID, because accountUUID may by then name a sub-service's account. The
// proxy is used without a test, so callers must check it for null first.
void sendUpdate(const HVXDaemonClientSend::EventProxy& proxy, const HVXSendParameters& parameters, int64_t code,
                const std::optional<HVXError>& error, bool lastCall, const hvx::ValueDictionary& context) {
  proxy->messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
      parameters.identifier(), parameters.alternateCallbackID(), parameters.mainAccountUUID(), code, error, lastCall,
      context);
}

}  // namespace

// A dependency left empty gets the matching function from the end of the file, so `route` can
// later be called without a test. The object has to be owned by a shared_ptr, since its methods
// call weak_from_this() to reach it from queued blocks.
std::shared_ptr<HVXDaemonClientSend> HVXDaemonClientSend::create(Dependencies dependencies) {
  if (!dependencies.deleteOutgoingMessage) dependencies.deleteOutgoingMessage = deleteStoredOutgoingMessage;
  if (!dependencies.route) dependencies.route = routeThroughOutgoingRouter;
  return std::make_shared<HVXDaemonClientSend>(std::move(dependencies));
}

void HVXDaemonClientSend::sendMessageWithSendParametersMessageContext(const hvx::ValueDictionary& dictionary,
                                                                      std::shared_ptr<QLMessageContext> context) {
  if (!context) return;
  std::weak_ptr<HVXDaemonClientSend> weakSelf = weak_from_this();
  // The block holds the request by value but this object only weakly: a request still queued when
  // the object is destroyed is dropped, not run on a dead object.
  platform::Queue::main().async([weakSelf, dictionary, context]() {
    if (std::shared_ptr<HVXDaemonClientSend> self = weakSelf.lock()) self->_sendMessageOnMain(dictionary, context);
  });
}

bool HVXDaemonClientSend::isEntitled(const hvx::ValueDictionary& entitlements,
                                     const std::optional<std::string>& service, std::string_view entitlement,
                                     const std::optional<std::string>& account) const {
  std::shared_ptr<hvx::core::DaemonClientAccess> access = clients();
  // Without client access the answer is no, so a check made while it is absent denies the
  // entitlement.
  return access &&
         access->entitlementsAllowServiceForEntitlementForAccount(entitlements, service, entitlement, account);
}

// Only gathers the facts; entry::canSendMessageToDestinations decides. An account without a
// service leaves the two service flags at their defaults.
bool HVXDaemonClientSend::_canSendMessageWithAccountToDestinations(const ::HVXDAccount& account,
                                                                   const Strings& destinations) {
  QLLog("Daemon Attempting To Send message from account %@ to destinations %@", account.smallDescription(),
        QLLoggingStringForArray(destinations));
  entry::DeviceActivity activity;
  activity.accountType = account.accountType();
  if (std::shared_ptr<HVXDService> service = account.service()) {
    activity.serviceAllowsProxyDelivery = service->shouldAllowProxyDelivery();
    activity.serviceAllowsSendingToInactiveDevice = service->allowSendingMessagesToInactiveDevice();
  }
  // The paired device matters only to a Local account. For other account types the pairing fields
  // keep their defaults, as they do when the pairing manager or the switch helper is not there.
  if (activity.accountType == entry::kLocalAccountType) {
    if (std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance()) {
      activity.pairedDeviceUniqueID = pairing->pairedDeviceUniqueID();
      activity.pairedDevicePushToken = pairing->pairedDevicePushToken();
    }
    if (std::shared_ptr<HVXSwapletHelper> swaplet = HVXSwapletHelper::sharedInstance()) {
      activity.switchingPairedDevice = swaplet->isSwapleting();
    }
  }
  return entry::canSendMessageToDestinations(activity, destinations);
}

void HVXDaemonClientSend::refuseInactiveDestination(const HVXSendParameters& parameters,
                                                    const ::HVXDAccount& account) {
  QLLog("Result of can send message with account was no");
  std::shared_ptr<hvx::core::DaemonClientAccess> access = clients();
  if (!access) return;
  std::shared_ptr<HVXDService> service = account.service();
  const hvx::ValueDictionary context =
      entry::clientUpdateContext(parameters.subService(), parameters.localDestinationDeviceUUID());
  const std::optional<hvx::Data> uuid = parameters.messageUUID();
  // The update identifies the message by the text of its message UUID, not by the identifier in
  // the request; without a UUID the identifier is cleared. The change is made on a copy, which
  // leaves the caller's parameters as they were and lives as long as the broadcast block.
  const std::optional<std::string> identifier = uuid ? QJUUIDPushObjectToString(hvx::Value(*uuid)) : std::nullopt;
  auto update = std::make_shared<HVXSendParameters>(parameters);
  update->setIdentifier(identifier);
  // This answer goes to a listener of the service's push topic with a fresh message context, not
  // through requestingClientProxy(). The request has not been routed yet, so a null proxy needs no
  // clean-up.
  access->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      [update, context](const EventProxy& proxy) {
        if (proxy) sendUpdate(proxy, *update, kInactiveDestinationCode, inactiveDestinationError(), true, context);
      },
      service ? service->pushTopic() : std::string(), std::string(kHVXMessagingEntitlement), std::nullopt,
      kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, std::make_shared<QLMessageContext>());
}

void HVXDaemonClientSend::_sendMessageOnMain(const hvx::ValueDictionary& dictionary,
                                             const std::shared_ptr<QLMessageContext>& context) {
  platform::assertMainQueue();
  // A connection that is not a registered client (or a daemon after a hard reset) is not answered.
  std::shared_ptr<hvx::core::DaemonClientAccess> daemonClients = clients();
  const std::optional<Caller> caller =
      daemonClients ? daemonClients->requestingClientForLocalObject(context->localObject()) : std::nullopt;
  if (!caller || caller->entitlements.empty()) return;

  auto parameters = std::make_shared<HVXSendParameters>(HVXSendParameters::initWithDictionary(dictionary));
  HVXSendParameters& p = *parameters;
  // Both are recorded before the steps below can replace the account. accountUUID may change
  // twice, for the Local account and for a sub-service; mainAccountUUID follows only the first
  // change, so client updates do not name the sub-service's account.
  p.setMainAccountUUID(p.accountUUID());
  p.setOriginalfromID(p.fromID());

  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account =
      accounts && p.mainAccountUUID() ? accounts->accountWithUniqueID(*p.mainAccountUUID()) : nullptr;
  // An unknown or absent account ID ends the request here with a warning and a backtrace in the
  // log; the client gets no update.
  if (!account) {
    QLWarn("No account found for ID: %@", p.mainAccountUUID().value_or(std::string("(null)")));
    QLLogBacktrace();
    return;
  }

  const Strings destinations = p.destinations().value_or(Strings());
  // The check sees the destinations just as the client gave them; device destinations are
  // rewritten only after it passes. A missing list is checked as an empty one.
  if (!_canSendMessageWithAccountToDestinations(*account, destinations)) {
    refuseInactiveDestination(p, *account);
    return;
  }

  std::shared_ptr<HVXDService> service = account->service();
  const std::string pushTopic = service ? service->pushTopic() : std::string();
  // Device IDs are resolved through the account's dependent registrations, a step a Local account
  // skips. The lookup captures the account by shared pointer, so it stays valid for as long as the
  // callback is kept.
  if (account->accountType() != entry::kLocalAccountType) {
    std::shared_ptr<HVXDAccount> owner = account;
    p.setDestinations(entry::rewriteDeviceDestinations(
        destinations, pushTopic,
        [owner](const std::string& deviceID) { return owner->dependentRegistrationMatchingUUID(deviceID); }));
  }

  // The Local account that owns the from-ID sends a message its paired device may proxy; only
  // when its login is the same ID, so that the snapshot and the account IDs name one account.
  std::shared_ptr<HVXDAccount> sender = account;
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  const std::optional<std::string> fromID = p.fromID();
  if (fromID && !fromID->empty()) {
    std::shared_ptr<HVXDService> topicService = services ? services->serviceWithPushTopic(pushTopic) : nullptr;
    const std::string bareFromID = hvx::_stripVZIDPrefix(*fromID);
    const Strings aliases = account->aliasStrings();
    // A from-ID that is already one of the account's aliases stays with that account. For example,
    // with aliases {A} and a Local account whose login is B, a from-ID of B moves the send to the
    // Local account, while A leaves it alone. Prefixes are stripped from the from-ID and the login
    // so that only the bare IDs are compared.
    if (topicService && topicService->shouldAllowProxyDelivery() &&
        std::find(aliases.begin(), aliases.end(), bareFromID) == aliases.end()) {
      std::shared_ptr<HVXDAccount> local =
          accounts->accountOnServiceWithType(account->service(), entry::kLocalAccountType);
      const std::optional<std::string> login = local ? local->loginID() : std::nullopt;
      if (local && login && PXAreIDsEquivalent(hvx::_stripVZIDPrefix(*login), bareFromID)) {
        // Both IDs move together, so the updates sent to the client name the Local account too.
        // `sender` must change with them, because the thread context is made from it.
        p.setAccountUUID(local->uniqueID());
        p.setMainAccountUUID(local->uniqueID());
        sender = local;
        QLLog("Switching to using local account since it has the alias corresponding to the fromID: %@", *fromID);
      }
    }
  }

  // Made from `sender` only after the possible switch, so the snapshot describes the account that
  // really sends. The caller's listener ID and entitlements are copied in here because the later
  // stage and the completion see only this context, not the caller record.
  std::shared_ptr<HVXDAccountSendMessageContext> threadContext = sender->newSendMessageContext();
  if (!threadContext) return;
  if (caller->listenerID) threadContext->setListenerID(hvx::Value(*caller->listenerID));
  threadContext->setEntitlements(caller->entitlements);
  threadContext->setShouldIncludeDefaultDevice(sender->shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(fromID));

  const std::optional<std::string> subService = p.subService();
  // A sub-service redirects accountUUID to the Local account on that sub-service, while the thread
  // context still comes from `sender`. When no such account is found, both IDs become empty
  // strings and the send goes on after a warning.
  if (subService && !subService->empty()) {
    threadContext->setSubService(subService);
    std::shared_ptr<HVXDService> subServiceObject = services ? services->serviceWithPushTopic(*subService) : nullptr;
    std::shared_ptr<HVXDAccount> subAccount =
        subServiceObject && accounts ? accounts->accountOnServiceWithType(subServiceObject, entry::kLocalAccountType)
                                     : nullptr;
    const std::string subAccountID = subAccount ? subAccount->uniqueID() : std::string();
    p.setAccountUUID(subAccountID);
    p.setSubServiceAccountUUID(subAccountID);
    QLLog("subServiceName %@ subServiceUUID %@", *subService, subAccountID);
    if (!subAccount) {
      QLWarn("Couldn't find sub-account for service name %@",
             subServiceObject ? subServiceObject->identifier() : std::string("(null)"));
    }
  }

  const std::optional<std::string> serviceIdentifier = threadContext->serviceIdentifier();
  const std::optional<std::string> description = threadContext->accountDescription();
  // Either of the two entitlements is enough. The check uses the service identifier and
  // description of the context, thus of the sending account after a switch.
  const bool urgentEntitled =
      isEntitled(caller->entitlements, serviceIdentifier, kHVXHighPriorityMessagingEntitlement, description) ||
      isEntitled(caller->entitlements, serviceIdentifier, kHVXUrgentPriorityMessagingEntitlement, description);
  const int64_t priority = entry::correctedPriority(p.priority(), urgentEntitled, serviceIdentifier.value_or(""),
                                                    caller->listenerID.value_or(std::string("(null)")));
  // The corrected value is written back because the next stage reads it again, and the same number
  // selects the queue below. Using the requested value in either place would let the two disagree.
  p.setPriority(priority);

  router::AttachedFileAccess access;
  // The user and group come from the registered client record, not from the request's dictionary,
  // so the sender cannot state them itself.
  access.peerUID = caller->uid;
  access.peerGID = caller->gid;
  // From here on the context is shared as const. The main queue must not change it after the
  // hand-over, since the block reads it without a lock.
  std::shared_ptr<const HVXDAccountSendMessageContext> snapshot = threadContext;
  std::weak_ptr<HVXDaemonClientSend> weakSelf = weak_from_this();
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) return;
  queues->performBlockWithPriorityPriority(
      [weakSelf, parameters, context, snapshot, access]() {
        if (std::shared_ptr<HVXDaemonClientSend> self = weakSelf.lock()) {
          self->sendMessageWithHVXSendParametersMessageContextThreadContext(parameters, context, snapshot, access);
        }
      },
      static_cast<int32_t>(priority));
}

// The second stage, run from the priority queue's block. The messaging entitlement is tested
// before the traffic monitor is told of the message, so a request refused for lack of it is not
// counted against the budget.
void HVXDaemonClientSend::sendMessageWithHVXSendParametersMessageContextThreadContext(
    std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<QLMessageContext> context,
    std::shared_ptr<const HVXDAccountSendMessageContext> threadContext, const router::AttachedFileAccess& access) {
  if (!parameters || !threadContext) return;
  HVXSendParameters& p = *parameters;
  const HVXDAccountSendMessageContext& c = *threadContext;
  const std::optional<std::string>& serviceIdentifier = c.serviceIdentifier();
  const hvx::ValueDictionary entitlements = c.entitlements().value_or(hvx::ValueDictionary());
  const std::string serviceName = serviceNameOf(c);

  // A client without the messaging entitlement for the service is not answered.
  if (!isEntitled(entitlements, serviceIdentifier, kHVXMessagingEntitlement, c.accountDescription())) return;
  if (isEntitled(entitlements, serviceIdentifier, kHVXBypassSizeCheckEntitlement, c.accountDescription())) {
    p.setBypassSizeCheck(true);
  }

  // Built before the budget check because an over-budget failure is reported through it as well.
  // That gives the early failure the same handling as a routed one, including the broadcast when
  // the client has gone.
  SendCompletion completion = completionFor(parameters, context, threadContext);
  std::shared_ptr<HVXTrafficMonitor> monitor = HVXTrafficMonitor::sharedInstance();
  // The call both notes the message and answers whether it fits the budget, so it must run once
  // per request. Without a monitor no budget applies.
  if (monitor && !monitor->noteOutgoingMessageForServiceServiceTypeRequestor(serviceName, c.serviceAdHocType(),
                                                                              listenerIDText(c).value_or(""))) {
    QLWarn("*** Over budget, failing sendMessage on service: %@", serviceName);
    // The client hears a final failure instead of waiting for ever; nothing is stored.
    completion(kOverBudgetCode, HVXError(std::string(HVXSendErrorDomain), kOverBudgetCode), true);
    return;
  }

  entry::applyEncryptionDefaults(
      p, c.serviceAdHocType(), serviceIdentifier.value_or(""),
      isEntitled(entitlements, serviceIdentifier, kHVXForceEncryptionOffEntitlement, c.accountDescription()));
  // This is the priority after correction on the main queue, so a requested 300 that was lowered
  // there brings no boost.
  if (p.priority() == 300 && context) context->setShouldBoost(true);

  hvx::accounts::AccountSendCallbacks::WillSend willSend;
  // The destination notice is prepared only when the request names registration properties in one
  // of these three ways. Otherwise the router receives an empty function, which has to be tested
  // before it is called.
  if (p.requireAllRegistrationProperties() || p.interestingRegistrationProperties() ||
      p.requireLackOfRegistrationProperties()) {
    willSend = willSendFor(parameters, context);
  }
  // The router takes over both callbacks; `completion` is moved from and must not be used after
  // this line.
  dependencies_.route(parameters, threadContext, std::move(willSend), std::move(completion), access);
}

// The returned block holds the parameters and the message context, not this object, so it works
// even after the object is gone. The client is looked up at the time of the call; if it has left,
// the notice is dropped with no broadcast in its place.
hvx::accounts::AccountSendCallbacks::WillSend HVXDaemonClientSend::willSendFor(
    std::shared_ptr<const HVXSendParameters> parameters, std::shared_ptr<QLMessageContext> context) {
  return [parameters, context](const std::optional<Strings>& picked, const std::optional<Strings>& skipped,
                                           const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>&
                                               propertyMap) {
    QLLog("Updating listener on %@ willSendToDestinations %@ skipped %@ regPropToDest %@",
          parameters->identifier().value_or(std::string("(null)")),
          QLLoggingStringForArray(picked.value_or(Strings())), QLLoggingStringForArray(skipped.value_or(Strings())),
          static_cast<uint64_t>(propertyMap ? propertyMap->size() : 0));
    EventProxy proxy = requestingClientProxy(context);
    if (!proxy) return;
    // Keeps "not given" apart from "empty": an absent list stays absent for the client, while an
    // empty one arrives as an array of no elements. The log line above shows both as empty.
    auto list = [](const std::optional<Strings>& strings) -> std::optional<hvx::Value::Array> {
      if (!strings) return std::nullopt;
      return hvx::Value::Array(strings->begin(), strings->end());
    };
    std::optional<hvx::ValueDictionary> map;
    if (propertyMap) {
      map.emplace();
      for (const auto& [property, tokens] : *propertyMap) {
        map->set(property, hvx::Value(hvx::Value::Array(tokens.begin(), tokens.end())));
      }
    }
    proxy->messageIdentifierAlternateCallbackIDForAccountWillSendToDestinationsSkippedDestinationsRegistrationPropertyToDestinations(
        parameters->identifier(), parameters->alternateCallbackID(), parameters->mainAccountUUID(), list(picked),
        list(skipped), map);
  };
}

// The block keeps the request's data alive but refers to this object weakly; once the object is
// gone, a completion neither informs the client nor deletes the stored copy. It may be called
// several times, with `lastCall` marking the final result.
SendCompletion HVXDaemonClientSend::completionFor(std::shared_ptr<const HVXSendParameters> parameters,
                                                  std::shared_ptr<QLMessageContext> context,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext> threadContext) {
  std::weak_ptr<HVXDaemonClientSend> weakSelf = weak_from_this();
  return [weakSelf, parameters, context, threadContext](int64_t code, const std::optional<HVXError>& error,
                                                        bool lastCall) {
    std::shared_ptr<HVXDaemonClientSend> self = weakSelf.lock();
    if (!self) return;
    const Dependencies& d = self->dependencies_;
    const HVXSendParameters& p = *parameters;
    const std::string identifier = p.identifier().value_or(std::string());
    QLLog("Updating listener on %@ with responseCode %ld error %@  lastCall %@ - messageContext %@",
          identifier.empty() ? std::string("(null)") : identifier, code, describe(error), yesNo(lastCall),
          static_cast<uint64_t>(context ? context->messageID() : 0));
    const std::string serviceName = serviceNameOf(*threadContext);
    const uint32_t dataProtectionClass = threadContext->dataProtectionClass();
    // `d` is captured by reference, which holds only while `self` is alive in this call. The
    // helper must therefore not be passed to a queue; the broadcast block below goes through a
    // weak pointer instead.
    auto deleteStored = [&d, identifier, parameters, dataProtectionClass]() {
      if (!identifier.empty() && d.deleteOutgoingMessage) {
        d.deleteOutgoingMessage(dataProtectionClass, identifier, parameters->alternateCallbackID());
      }
    };
    // This failure ends the message without telling the client, whatever `lastCall` says, so the
    // stored copy has to be removed here.
    if (error && error->code() == kInactiveDestinationCode && threadContext->silentlyFailMessagesOnSwitch()) {
      QLLog("Silently failing %@ messages due to watch switch", serviceName);
      deleteStored();
      return;
    }
    const hvx::ValueDictionary updateContext = entry::clientUpdateContext(serviceName, p.localDestinationDeviceUUID());
    // A client that is still connected gets interim and final results alike. Its stored copy is
    // not touched on this path.
    if (EventProxy proxy = requestingClientProxy(context)) {
      sendUpdate(proxy, p, code, error, lastCall, updateContext);
      return;
    }
    // Interim results for a client that has gone are dropped; only the final one is worth
    // launching a client for.
    if (!lastCall) return;
    // The requesting client is gone: a client of the service launched on demand gets the final
    // result, else nobody can be told and the stored copy goes.
    std::weak_ptr<HVXDaemonClientSend> weakEntry = weakSelf;
    auto finalError = error;
    // The completion can arrive on another queue, so the broadcast is started from the main queue.
    // Object and client access are looked up again there, because either may have gone in the
    // meantime.
    platform::Queue::main().async([weakEntry, parameters, context, threadContext, code, finalError, updateContext,
                                   dataProtectionClass]() {
      std::shared_ptr<HVXDaemonClientSend> entry = weakEntry.lock();
      std::shared_ptr<hvx::core::DaemonClientAccess> access = clients();
      if (!entry || !access) return;
      // The callback either delivers the result or, with a null proxy, deletes the stored copy,
      // never both. It passes `true` for the last call because interim results returned earlier.
      access->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
          [weakEntry, parameters, code, finalError, updateContext, dataProtectionClass](const EventProxy& found) {
            if (found) {
              sendUpdate(found, *parameters, code, finalError, true, updateContext);
              return;
            }
            const std::string guid = parameters->identifier().value_or(std::string());
            QLWarn("Found no valid broadcaster for outgoing message %@, cleaning up", guid);
            // Locked anew because the callback may run after the surrounding block has released
            // its own pointer. An empty GUID is skipped, as it names no stored message.
            std::shared_ptr<HVXDaemonClientSend> owner = weakEntry.lock();
            if (owner && !guid.empty() && owner->dependencies_.deleteOutgoingMessage) {
              owner->dependencies_.deleteOutgoingMessage(dataProtectionClass, guid, parameters->alternateCallbackID());
            }
          },
          threadContext->servicePushTopic().value_or(std::string()), std::string(kHVXMessagingEntitlement),
          std::nullopt, kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, context);
    });
  };
}

// The default for `deleteOutgoingMessage`. When the class has no store to offer, the delete is
// skipped without a report.
void deleteStoredOutgoingMessage(uint32_t dataProtectionClass, const std::string& guid,
                                 const std::optional<std::string>& alternateGUID) {
  if (HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass)) {
    store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
  }
}

// The default for `route`: passes its arguments on as they are and adds the shared HVXDaemon as
// the object to send on. Parameters, context and callbacks are moved, so ownership goes to the
// router.
void routeThroughOutgoingRouter(std::shared_ptr<HVXSendParameters> parameters,
                                std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                hvx::accounts::AccountSendCallbacks::WillSend willSend, SendCompletion completion,
                                const router::AttachedFileAccess& attachedFile) {
  OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
      std::move(parameters), std::move(context), ::HVXDaemon::sharedInstance(), std::move(willSend),
      std::move(completion), attachedFile);
}

}  // namespace hvx::store
