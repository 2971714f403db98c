// The account's send entry, as the instance twin on the main queue against the live account and
// as the class twin on a priority queue against a snapshot: caller ID, payload, size limits,
// reflection to the default paired device, the split, and the local and remote halves merged
// into one completion.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/delivery/destinations/SelfTokenFilter.h"
#include "HVXAgent/delivery/send/AccountSendErrors.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/delivery/send/CombinedSendCompletion.h"
#include "HVXAgent/delivery/send/SendEntrySteps.h"
#include "HVXAgent/delivery/send/SendPayloadShaping.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");
constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");

using Completion = hvx::accounts::AccountSendCallbacks::Completion;
using WillSend = hvx::accounts::AccountSendCallbacks::WillSend;
using LocalMap = ::HVXDAccount::LocalDestinationMap;
using Strings = std::vector<std::string>;

// What the entry reads of the account and its service, from the live objects or a snapshot.
SendEntryFacts factsOfAccount(const ::HVXDAccount& account) {
  // Reads everything once into plain values, so the later steps are the same for a live account
  // and a snapshot. Without a service the strings are empty and the service flags false.
  SendEntryFacts facts;
  std::shared_ptr<HVXDService> service = account.service();
  facts.accountType = account.accountType();
  facts.serviceIdentifier = service ? service->identifier() : std::string();
  facts.pushTopic = service ? service->pushTopic() : std::string();
  facts.displayName = account.displayName();
  facts.aliasStrings = account.aliasStrings();
  if (std::shared_ptr<HVXVexloRegistration> record = account.primaryRegistration()) facts.ksHandle = record->ksHandle();
  facts.isKSBased = service && service->shouldRegisterUsingKSHandle();
  facts.useQalmoCallerID = service && service->useQalmoCallerID();
  facts.allowProxyDelivery = service && service->shouldAllowProxyDelivery();
  facts.wantsReflectedSend = service && service->wantsLocalReflectedSend();
  facts.accountDescription = account.smallDescription();
  return facts;
}

// Fills the same facts from the snapshot alone, which lets the class twin work without touching
// the live account.
SendEntryFacts factsOfContext(const HVXDAccountSendMessageContext* context) {
  SendEntryFacts facts;
  // A null snapshot leaves the facts as SendEntryFacts initialises them.
  if (!context) return facts;
  facts.accountType = context->accountType();
  facts.serviceIdentifier = context->serviceIdentifier().value_or("");
  facts.pushTopic = context->servicePushTopic().value_or("");
  facts.displayName = context->accountDisplayName();
  facts.aliasStrings = context->aliasStrings();
  facts.ksHandle = context->primaryRegistrationKSHandle();
  facts.isKSBased = context->serviceIsKSBased();
  facts.useQalmoCallerID = context->serviceUseQalmoCallerID();
  facts.allowProxyDelivery = context->serviceAllowProxyDelivery();
  facts.wantsReflectedSend = context->serviceWantsReflectedSend();
  facts.accountDescription = context->accountDescription().value_or("");
  return facts;
}

Strings keysOf(const LocalMap& local) {
  Strings keys;
  for (const auto& [key, entry] : local) keys.push_back(key);
  return keys;
}

// The caller's will-send with the local destinations added to the picked list.
WillSend wrapWillSend(const WillSend& willSend, const LocalMap& local) {
  // An empty callback stays empty, so code further on can still test whether there is one.
  if (!willSend) return nullptr;
  // The keys are copied because the callback may run after the local map is gone.
  Strings localKeys = keysOf(local);
  return [willSend, localKeys](const std::optional<Strings>& picked, const std::optional<Strings>& skipped,
                               const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>& map) {
    // Without local destinations the picked list goes through untouched, keeping its order and
    // also the difference between an absent and an empty list.
    if (localKeys.empty()) {
      willSend(picked, skipped, map);
      return;
    }
    // The set merges both lists without duplicates and sorts them: local b with picked a and b
    // gives a, b.
    std::set<std::string> all(localKeys.begin(), localKeys.end());
    if (picked) all.insert(picked->begin(), picked->end());
    willSend(Strings(all.begin(), all.end()), skipped, map);
  };
}

// The proxy parameters of a Local account's remote destinations: the whole send, marked as
// proxied, as the message of one urgent 228 to the default paired device.
std::shared_ptr<HVXSendParameters> proxyParameters(HVXSendParameters& parameters) {
  // The mark is set on the original parameters and has to come before dictionaryRepresentation,
  // which is taken from them as they stand. It also keeps a send from being reflected, since both
  // twins test it.
  parameters.setIsProxiedOutgoingMessage(true);
  auto proxy = std::make_shared<HVXSendParameters>();
  proxy->setMessage(parameters.dictionaryRepresentation());
  proxy->setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
  proxy->setCommand(int64_t{228});
  proxy->setPriority(300);
  // The class twin finds the live account by this ID, so the proxy must carry the one of the
  // original send.
  proxy->setAccountUUID(parameters.accountUUID());
  return proxy;
}

// A proxy send's own remote destinations are never proxied again: the paired device is the
// only way out of a Local account, and a second hop would only repeat the first.
bool isProxySend(const HVXSendParameters& parameters) {
  // A send without a command does not count as a proxy send.
  const std::optional<int64_t> command = parameters.command();
  return command && *command == 228;
}

// One send between the checks and the two halves.
struct SendInFlight {
  // The caller's parameters, shared rather than copied; each half makes its own copy before it
  // changes the destinations.
  std::shared_ptr<HVXSendParameters> parameters;
  ShapedPayload payload;
  LocalMap local;
  Strings remote;
  bool reflected = false;
  // The wrapped callback, which also names the local destinations. It goes to sendRemotely; a send
  // with no remote part uses the caller's own callback instead.
  WillSend willSend;
  // Shared by the callbacks of both halves, and so alive until the last of them is released.
  std::shared_ptr<CombinedSendCompletion> combined;
};

// The failures once the destinations are split into local and remote: forced local delivery
// with remote destinations left, or nothing to send to. True when the send goes on.
bool destinationsUsable(const SendEntryFacts& facts, const HVXSendParameters& parameters, const LocalMap& local,
                        const Strings& remote, const Strings& filtered, Completion& completion) {
  // Forced local delivery fails on any remote destination unless the service allows proxying. With
  // one local and one remote destination and no proxying, the whole send fails, the local part
  // included.
  if (parameters.localDelivery() && !remote.empty() && !facts.allowProxyDelivery) {
    QLWarn("Account %@ was asked to send to %@ with forced local delivery but there are unaddressible remote "
           "destinations %@ - failing message.",
           facts.accountDescription, describeList(filtered), describeList(remote));
  } else if (local.empty() && remote.empty()) {
    QLWarn("Account %@ was asked to send to %@ but we were unable to resolve any actual destinations - failing "
           "message.",
           facts.accountDescription, describeList(filtered));
  } else {
    return true;
  }
  // The caller's completion is still untouched here and can be answered directly. It is taken by
  // reference and not moved, so that after a true result the twin can move it into the combined
  // state.
  if (completion) completion(1, sendError(1), true);
  return false;
}

// The proxy send's completion goes to the caller through the combined state, so the caller
// still sees one final call.
Completion proxyCompletion(const std::shared_ptr<CombinedSendCompletion>& combined) {
  return [combined](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
    hvx::logDefault(kSendLog, "Completiom Send Block of message called, ");
    combined->remoteReported(code, error, lastCall);
  };
}

WillSend proxyWillSend() {
  // Logs and nothing more: the proxy send picks the paired device, not the destinations the caller
  // named, so its lists are kept from the caller's will-send.
  return [](const std::optional<Strings>&, const std::optional<Strings>&,
            const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>&) {
    hvx::logDefault(kSendLog, "Will Send Block");
  };
}

Completion remoteCompletion(const std::shared_ptr<CombinedSendCompletion>& combined) {
  return [combined](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
    combined->remoteReported(code, error, lastCall);
  };
}
Completion localCompletion(const std::shared_ptr<CombinedSendCompletion>& combined) {
  // Used by the class twin, whose local half runs off the live account; the instance twin has its
  // own version that also asserts the main queue.
  return [combined](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
    combined->localReported(code, error, lastCall);
  };
}

// The copy of the parameters the local half sends.
HVXSendParameters localParameters(const SendInFlight& send) {
  // Works on a copy, so the narrowed destinations and the longer timeout do not leak into the
  // parameters that the remote half copies later.
  HVXSendParameters copy = send.parameters->copy();
  // A reflected send gets the maximum timeout in place of the caller's, for its local half alone.
  if (send.reflected) copy.setTimeout(HVXMaxMessageTimeout);
  copy.setDestinations(keysOf(send.local));
  return copy;
}

}  // namespace

// ---- the instance twin ----

void AccountSendPath::sendMessageWithSendParameters(::HVXDAccount& account,
                                                    std::shared_ptr<HVXSendParameters> parameters, WillSend willSend,
                                                    Completion completion) {
  platform::assertMainQueue();
  if (!account.isRegistrationActive()) {
    QLWarn("Registration is not active on account %@, ignoring...", account.uniqueID());
    // Nothing has been split yet, so the completion is called directly and with the final flag
    // set.
    if (completion) completion(9, std::nullopt, true);
    return;
  }
  const SendEntryFacts facts = factsOfAccount(account);
  // The destinations are filtered against the account's own tokens before the preparation sees
  // them. The completion is handed over as well; when no prepared send comes back, this method
  // returns without calling it.
  std::optional<PreparedSend> prepared =
      prepareSend(*parameters, facts, SendTwin::instance,
                  selfTokenFilteredDestinations(account, parameters->destinations().value_or(Strings())), completion);
  if (!prepared) return;

  // Reflection, from the account's own decision.
  Strings destinations = prepared->filteredDestinations;
  bool reflected = false;
  const std::optional<int64_t> command = parameters->command();
  // Reflection needs a service that wants it, a command other than 130 and a message that is not
  // already proxied. The account's decision stands last because it walks the accounts and their
  // devices, and is skipped when a cheaper test fails.
  if ((!command || *command != 130) && facts.wantsReflectedSend && !parameters->isProxiedOutgoingMessage() &&
      shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(account, parameters->fromID())) {
    // The device is added after the preparation and to the local list alone, so the parameters
    // keep the caller's destinations. The class twin does this in the other order.
    destinations.push_back(std::string(HVXDefaultPairedDevice));
    hvx::logDefault(kSendLog, "Adding local device as a destination for this message, Destinations For This Message "
                              "Are Now %@", describeList(destinations));
    reflected = true;
  }
  hvx::ValueDictionary extra;
  if (std::optional<std::string> session = parameters->sessionID()) extra.set("session-id", hvx::Value(*session));

  SendInFlight send;
  send.parameters = parameters;
  send.payload = std::move(prepared->payload);
  send.reflected = reflected;
  // Sorts the destinations into the local map and the remote list; all that follows depends on
  // which of the two are filled.
  account._splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation(destinations, &send.local,
                                                                                    &send.remote, extra);
  if (!destinationsUsable(facts, *parameters, send.local, send.remote, destinations, completion)) return;
  // This moves the completion, so it must come after destinationsUsable, which may still call it.
  // The two flags say which halves will report: with local destinations and no remote ones, the
  // local report alone is expected.
  send.combined = std::make_shared<CombinedSendCompletion>(std::move(completion), !send.local.empty(),
                                                           !send.remote.empty(), reflected, facts.accountDescription);
  send.willSend = wrapWillSend(willSend, send.local);

  if (!send.local.empty()) {
    // The lambda takes its own pointer because send lives on this stack frame and may be gone when
    // the local half reports.
    std::shared_ptr<CombinedSendCompletion> combined = send.combined;
    account._sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
        localParameters(send), send.local, send.payload.data, send.payload.protobuf,
        [combined](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
          platform::assertMainQueue();
          combined->localReported(code, error, lastCall);
        });
  }
  if (send.remote.empty()) {
    // With no remote half nothing else would call the will-send, so it is called here with the
    // local destinations as picked and nothing skipped.
    if (willSend && !send.local.empty()) willSend(keysOf(send.local), std::nullopt, std::nullopt);
    return;
  }
  // This test has to precede the proxy branch: a proxy send that still had remote destinations
  // would otherwise build another proxy and call this method again. The failure goes through the
  // combined state because a local half may be running.
  if (facts.accountType == 2 && facts.allowProxyDelivery && isProxySend(*parameters)) {
    send.combined->remoteReported(1, sendError(1), true);
    return;
  }
  if (facts.accountType == 2 && facts.allowProxyDelivery) {
    hvx::logDefault(kSendLog,
                    "Attempted to send to remote destiantions on a local account, we are allowed to proxy, begining "
                    "proxy transaction, The params are %@",
                    redactedDescription(*parameters, send.payload.totalSize));
    std::shared_ptr<HVXSendParameters> proxy = proxyParameters(*parameters);
    hvx::logDefault(kSendLog, "The new params we will send locally are are %@", redactedDescription(*proxy, 0));
    // Runs the whole entry again for the proxy, so it passes the same checks and split. Its
    // reports come back as the remote half of this send, next to any local half already started.
    sendMessageWithSendParameters(account, proxy, proxyWillSend(), proxyCompletion(send.combined));
    return;
  }
  // The copy carries just the remote destinations, so the local ones are not sent to a second
  // time. The payload is the shaped one from the preparation, the same that the local half got.
  auto remote = std::make_shared<HVXSendParameters>(parameters->copy());
  remote->setDestinations(send.remote);
  sendRemotely(account, remote, send.payload.data, send.payload.protobuf, send.willSend,
               remoteCompletion(send.combined));
}

// ---- the class twin ----

void AccountSendPath::sendMessageWithSendParametersThreadContext(
    std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<HVXDService> service,
    std::shared_ptr<const HVXDAccountSendMessageContext> context, WillSend willSend, Completion completion) {
  // From here to the hop to the main queue, the account is known through the snapshot alone.
  const SendEntryFacts facts = factsOfContext(context.get());

  // Reflection, as the client entry decided it into the snapshot.
  const std::optional<int64_t> command = parameters->command();
  bool reflected = false;
  // The snapshot holds the decision already, because the deciding method asserts the main queue
  // and cannot be called from here. A null snapshot means no reflection.
  if ((!command || *command != 130) && facts.wantsReflectedSend && !parameters->isProxiedOutgoingMessage() &&
      context && context->shouldIncludeDefaultDevice()) {
    Strings destinations = parameters->destinations().value_or(Strings());
    destinations.push_back(std::string(HVXDefaultPairedDevice));
    // The device is added to the parameters themselves and before the preparation, so the token
    // filter and the preparation both see it as a destination.
    parameters->setDestinations(destinations);
    hvx::logDefault(kSendLog, "Adding local device as a destination for this message, Destinations For This Message "
                              "Are Now %@", describeList(destinations));
    reflected = true;
  }
  std::optional<PreparedSend> prepared =
      prepareSend(*parameters, facts, SendTwin::threadContext,
                  selfTokenFilteredDestinations(context, parameters->destinations().value_or(Strings())), completion);
  if (!prepared) return;

  // Held by a shared pointer because the block queued below uses it after this method has
  // returned.
  auto send = std::make_shared<SendInFlight>();
  send->parameters = parameters;
  send->payload = std::move(prepared->payload);
  send->reflected = reflected;
  ::HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext(
      prepared->filteredDestinations, &send->local, &send->remote, context);
  // The same rule as in the instance twin: check first, then move the completion into the combined
  // state.
  if (!destinationsUsable(facts, *parameters, send->local, send->remote, prepared->filteredDestinations, completion)) {
    return;
  }
  send->combined = std::make_shared<CombinedSendCompletion>(std::move(completion), !send->local.empty(),
                                                            !send->remote.empty(), reflected, facts.accountDescription);
  send->willSend = wrapWillSend(willSend, send->local);

  // The local half starts on the calling queue without waiting for the main queue, so it may
  // report before the remote half has begun. The combined state has to exist by then.
  if (!send->local.empty()) {
    ::HVXDAccount::_sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
        localParameters(*send), service, send->local, send->payload.data, send->payload.protobuf, context,
        localCompletion(send->combined));
  }
  // The queued block does not keep this object alive; if it is gone by the time the block runs,
  // the paths that need it report a failure.
  std::weak_ptr<AccountSendPath> weakSelf = weak_from_this();
  // The remote half needs the live account and sendRemotely asserts the main queue, so the rest
  // runs there. Everything it needs is captured by value or shared pointer.
  platform::Queue::main().async([weakSelf, send, service, context, willSend, facts] {
    if (send->remote.empty()) {
      if (willSend && !send->local.empty()) willSend(keysOf(send->local), std::nullopt, std::nullopt);
      return;
    }
    // The result is tested further down, at the two places that use it, so a refused proxy send is
    // still reported with code 1 even when the object is gone.
    std::shared_ptr<AccountSendPath> self = weakSelf.lock();
    if (facts.accountType == 2 && facts.allowProxyDelivery && isProxySend(*send->parameters)) {
      send->combined->remoteReported(1, sendError(1), true);
      return;
    }
    if (facts.accountType == 2 && facts.allowProxyDelivery) {
      hvx::logDefault(kSendLog,
                      "Attempted to send to remote destiantions on a local account, we are allowed to proxy, begining "
                      "proxy transaction, The params are %@",
                      redactedDescription(*send->parameters, send->payload.totalSize));
      std::shared_ptr<HVXSendParameters> proxy = proxyParameters(*send->parameters);
      hvx::logDefault(kSendLog, "The new params we will send locally are are %@", redactedDescription(*proxy, 0));
      if (!self) {
        // Code 2 goes into the combined state as the remote half's final report, so the caller is
        // not left waiting when the local half has finished.
        send->combined->remoteReported(2, sendError(2), true);
        return;
      }
      // Enters the class twin again with the same snapshot, this time from the main queue. That
      // call queues a block of its own for its second half, so the proxy finishes in a later turn
      // of the queue.
      self->sendMessageWithSendParametersThreadContext(proxy, service, context, proxyWillSend(),
                                                       proxyCompletion(send->combined));
      return;
    }
    std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
    const std::string accountID = send->parameters->accountUUID().value_or("");
    // The live account is looked up now, by ID, since the send brought just a snapshot. It may
    // have been removed in the meantime, and an absent account UUID becomes an empty ID; a failed
    // lookup ends the remote half with code 2.
    std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID) : nullptr;
    if (!account || !self) {
      hvx::logDebug(kDaemonLog, "No account found for ID: %@", accountID);
      QLLogBacktrace(kDaemonLog);
      // Through the combined state, so the local half's report and this one end in one final call.
      send->combined->remoteReported(2, sendError(2), true);
      return;
    }
    // As in the instance twin, a copy narrowed to the remote destinations goes out, and its
    // reports join the local ones in the combined state.
    auto remote = std::make_shared<HVXSendParameters>(send->parameters->copy());
    remote->setDestinations(send->remote);
    self->sendRemotely(*account, remote, send->payload.data, send->payload.protobuf, send->willSend,
                       remoteCompletion(send->combined));
  });
}

}  // namespace hvx::delivery
