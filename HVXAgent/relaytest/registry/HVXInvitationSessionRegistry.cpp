#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"

#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/controller/RelayTestInvitationPushes.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/error/HVXError.h"
#include "platform/instances/Instances.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

namespace hvx::relaytest {

namespace {

const hvx::LogHandle kRegistryControllerLog = hvx::LogHandle(hvx::LogFamily::HVX, "SessionController");
const hvx::LogHandle kRegistryPushLog = hvx::LogHandle(hvx::LogFamily::HVX, "InvitationPush");
// Fills the leading %@ of the controller log lines below.
constexpr std::string_view kRegistryName = "SessionController";

// Missing fields and fields that are not text both become empty text. The account lookup uses this
// too, so such a myID is looked up as an empty string.
std::string registryText(const HVXInvitationField& field) {
  const std::string* text = field ? field->stringValue() : nullptr;
  return text ? *text : std::string();
}

// A peer or account ID for a log line: handles only truncated.
std::string registryLoggedID(const HVXInvitationField& field) {
  // "none" stands for an absent field alone; a field that is present but not text goes through as
  // empty text.
  return field ? QLTruncatedLoggingStringForString(registryText(field)) : std::string("none");
}

}  // namespace

// Turns the token of a push into the key of the session table. A token that is missing or not
// bytes gives an empty key, which the lookups treat as no session and session setup replaces with
// a provisional ID.
std::string HVXInvitationConferenceKey(const HVXInvitationField& sessionToken) {
  const hvx::Data* token = invitationBytes(sessionToken);
  return token ? HVXInvitationHexStringFromData(*token) : std::string();
}

// The registry has to live in a shared_ptr, because sessions and idle timers are given
// weak_from_this().
std::shared_ptr<HVXInvitationSessionRegistry> HVXInvitationSessionRegistry::create(KeyPairLoader keyPairLoader,
                                                                                   PushTokenSource pushTokenSource) {
  return std::shared_ptr<HVXInvitationSessionRegistry>(
      new HVXInvitationSessionRegistry(std::move(keyPairLoader), std::move(pushTokenSource)));
}

// The callback given to peerMaps_ fetches the token at each call, so a later change of token is
// seen. It holds a bare this and must not be used after the registry is gone.
HVXInvitationSessionRegistry::HVXInvitationSessionRegistry(KeyPairLoader keyPairLoader, PushTokenSource pushTokenSource)
    : keyPairLoader_(std::move(keyPairLoader)),
      pushTokenSource_(std::move(pushTokenSource)),
      peerMaps_([this] { return pushToken(); }) {}

// Stops the timers that are still pending. Their callbacks hold the registry weakly, so they do
// not delay this destructor.
HVXInvitationSessionRegistry::~HVXInvitationSessionRegistry() {
  for (auto& [key, timer] : idleTimers_) {
    if (timer) timer->invalidate();
  }
}

std::optional<hvx::Data> HVXInvitationSessionRegistry::pushToken() const {
  // A given source has the last word: when it answers none, the push handler below is not asked.
  if (pushTokenSource_) return pushTokenSource_();
  // Looked up at the time of the call, because the factory of RelayTestInvitationPushes in turn
  // asks for the registry. The result is none without an instance, without its push handler, or
  // while that handler is unregistered.
  std::shared_ptr<RelayTestInvitationPushes> pushes = RelayTestInvitationPushes::sharedInstance();
  return pushes && pushes->pushHandler() ? pushes->pushHandler()->pushToken() : std::nullopt;
}

std::shared_ptr<PXMessageDelivery> HVXInvitationSessionRegistry::messageDelivery() const {
  std::shared_ptr<::HVXDSessionController> controller = ::HVXDSessionController::sharedInstance();
  return controller ? controller->messageDelivery() : nullptr;
}

bool HVXInvitationSessionRegistry::copyPrivateKey(hvx::crypto::KeyRef* privateKey, bool* needsMigration) const {
  // Without a loader the answer is false and neither output is written, so callers must check the
  // result before they use the key.
  if (!keyPairLoader_) return false;
  return keyPairLoader_(privateKey, needsMigration);
}

// Limits how often an account may reregister: true means the slot is now taken and the caller may
// go ahead. The first request for an account passes.
bool HVXInvitationSessionRegistry::takeReregistrationSlotForAccount(const std::string& uniqueID) {
  // Monotonic time, so setting the wall clock neither opens nor blocks a slot.
  const double now = platform::Clock::monotonicNow();
  auto found = lastReregistration_.find(uniqueID);
  // A refusal leaves the stored time alone, so repeated attempts do not push the next slot further
  // away. With a slot taken at 100 s and an interval of N, a request at exactly 100 + N passes.
  if (found != lastReregistration_.end() && now - found->second < kHVXInvitationReregisterIntervalSeconds) return false;
  lastReregistration_[uniqueID] = now;
  return true;
}

// ---- the registry ----

std::shared_ptr<::HVXDInvitationSession>
HVXInvitationSessionRegistry::setupNewInvitationSessionWithAccountDestinationsUniqueID(
    const std::optional<std::string>& conferenceID, const std::vector<std::string>& destinations,
    const std::string& uniqueID) {
  platform::assertMainQueue();
  if (destinations.empty()) {
    QLWarn(kRegistryControllerLog, "%@ - Missing destinations for session, bailing...", kRegistryName);
    return nullptr;
  }
  if (uniqueID.empty()) {
    QLWarn(kRegistryControllerLog, "%@ - Missing uniqueID for session, bailing...", kRegistryName);
    return nullptr;
  }
  std::shared_ptr<::HVXDSessionController> controller = ::HVXDSessionController::sharedInstance();
  if (!controller) {
    QLWarn(kRegistryControllerLog, "%@ - No session controller for invitation sessions, bailing...", kRegistryName);
    return nullptr;
  }
  const std::string key =
      conferenceID && !conferenceID->empty() ? *conferenceID : HVXInvitationProvisionalConferenceID();
  if (sessions_.count(key) != 0 || controller->sessionWithUniqueID(key)) {
    QLWarn(kRegistryControllerLog, "%@ - Already have an existing session with uniqueID %@, bailing...", kRegistryName,
           HVXInvitationConferenceLogDescription(key));
    return nullptr;
  }
  std::string destinationText;
  for (const std::string& destination : destinations) {
    destinationText += (destinationText.empty() ? "" : ", ") + QLTruncatedLoggingStringForString(destination);
  }
  QLLog(kRegistryControllerLog, "Start new HVXDInvitationSession with conferenceID %@, desinations %@, uniqueID %@",
        HVXInvitationConferenceLogDescription(key), destinationText, uniqueID);
  std::shared_ptr<HVXDInvitationSession> session =
      HVXDInvitationSession::initWithAccountDestinationsTransportTypeUniqueID(key, destinations, 0, uniqueID,
                                                                              weak_from_this());
  if (!session) {
    QLWarn(kRegistryControllerLog, "%@ - Failed to create outgoing session", kRegistryName);
    return nullptr;
  }
  sessions_[key] = session;
  sessionKeys_.insert(key);
  return session;
}

std::shared_ptr<HVXDInvitationSession> HVXInvitationSessionRegistry::sessionForKey(
    const std::string& conferenceID) const {
  auto found = sessions_.find(conferenceID);
  return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<::HVXDInvitationSession> HVXInvitationSessionRegistry::invitationSessionWithConferenceID(
    const std::string& conferenceID) {
  platform::assertMainQueue();
  if (conferenceID.empty()) {
    QLWarn(kRegistryControllerLog, "%@ - No unique ID provided to lookup session, bailing...", kRegistryName);
    return nullptr;
  }
  return sessionForKey(conferenceID);
}

void HVXInvitationSessionRegistry::updateInvitationSessionWithNewConferenceID(const std::string& oldConferenceID,
                                                                              const std::string& newConferenceID) {
  platform::assertMainQueue();
  if (newConferenceID.empty()) {
    QLWarn(kRegistryControllerLog, "Invalid newConferenceID");
    return;
  }
  QLLog(kRegistryControllerLog, "updateInvitationSession %@->%@",
        HVXInvitationConferenceLogDescription(oldConferenceID), HVXInvitationConferenceLogDescription(newConferenceID));
  std::shared_ptr<::HVXDSessionController> controller = ::HVXDSessionController::sharedInstance();
  std::shared_ptr<HVXDInvitationSession> session = sessionForKey(oldConferenceID);
  if (!controller || !session || oldConferenceID == newConferenceID) return;
  // The table never gives a real-time session's key to an invitation session.
  if (controller->sessionWithUniqueID(newConferenceID)) {
    QLWarn(kRegistryControllerLog, "%@ - %@ names a real-time session, keeping %@", kRegistryName,
           HVXInvitationConferenceLogDescription(newConferenceID),
           HVXInvitationConferenceLogDescription(oldConferenceID));
    return;
  }
  sessions_.erase(oldConferenceID);
  sessions_[newConferenceID] = session;
  sessionKeys_.erase(oldConferenceID);
  sessionKeys_.insert(newConferenceID);
  // What the replaced entry was tracked for goes; the moved session keeps its own tracking.
  incomingAccounts_.erase(newConferenceID);
  idleTimers_.erase(newConferenceID);
  if (auto account = incomingAccounts_.extract(oldConferenceID)) {
    account.key() = newConferenceID;
    incomingAccounts_.insert(std::move(account));
  }
  if (auto timer = idleTimers_.extract(oldConferenceID)) {
    timer.key() = newConferenceID;
    idleTimers_.insert(std::move(timer));
  }
  QLLog(kRegistryControllerLog, "%@ updated to new key %@", session->description(),
        HVXInvitationConferenceLogDescription(newConferenceID));
}

void HVXInvitationSessionRegistry::removeInvitationSessionWithConferenceID(const std::string& conferenceID) {
  platform::assertMainQueue();
  if (conferenceID.empty()) {
    QLWarn(kRegistryControllerLog, "%@ - No unique ID provided to remove session, bailing...", kRegistryName);
    return;
  }
  sessions_.erase(conferenceID);
  incomingAccounts_.erase(conferenceID);
  idleTimers_.erase(conferenceID);
  sessionKeys_.erase(conferenceID);
  std::string remaining;
  for (const std::string& key : sessionKeys_)
    remaining += (remaining.empty() ? "" : ", ") + HVXInvitationConferenceLogDescription(key);
  QLLog(kRegistryControllerLog, "Removed InvitationSession for uniqueID %@, remaining sessions (%@).",
        HVXInvitationConferenceLogDescription(conferenceID), remaining);
}

// ---- sessions made by incoming initiates ----

size_t HVXInvitationSessionRegistry::incomingSessionCount(const std::string& accountUniqueID) const {
  // Counts the tracked incoming sessions of one account. With k1 to A, k2 to B and k3 to A, the
  // count for A is 2. Sessions set up directly by other callers are not tracked and do not count.
  size_t count = 0;
  for (const auto& entry : incomingAccounts_) {
    if (entry.second == accountUniqueID) ++count;
  }
  return count;
}

void HVXInvitationSessionRegistry::trackIncomingSession(const std::string& key, const std::string& accountUniqueID) {
  // Called once the session exists. The account entry feeds the limit in handlerSessionInitated(),
  // and the timer starts the idle period.
  incomingAccounts_[key] = accountUniqueID;
  // A weak reference, so that a pending timer does not keep the registry alive; if the registry is
  // gone when it fires, nothing happens.
  std::weak_ptr<HVXInvitationSessionRegistry> weak = weak_from_this();
  idleTimers_[key] = platform::Timer::start(platform::Queue::main(), kIncomingSessionIdleSeconds, 0, [weak, key] {
    if (std::shared_ptr<HVXInvitationSessionRegistry> self = weak.lock()) self->expireIncomingSession(key);
  });
}

void HVXInvitationSessionRegistry::touchIncomingSession(const std::string& key) {
  // Starts the idle period afresh, so the time counts from the latest push and not from creation.
  // Sessions without a timer, such as outgoing ones, are left as they are.
  auto found = idleTimers_.find(key);
  if (found != idleTimers_.end() && found->second) found->second->setFireTimeInterval(kIncomingSessionIdleSeconds);
}

void HVXInvitationSessionRegistry::expireIncomingSession(const std::string& key) {
  QLLog(kRegistryControllerLog, "Invitation session %@ saw no push for %d s, ending it",
        HVXInvitationConferenceLogDescription(key), static_cast<int64_t>(kIncomingSessionIdleSeconds));
  // Ended before the removal, since the lookup needs the controller entry. The removal follows
  // even if no session was found, so the tracking under this key goes as well.
  if (std::shared_ptr<HVXDInvitationSession> session = sessionForKey(key)) session->endSession();
  removeInvitationSessionWithConferenceID(key);
}

// ---- the pushes ----

std::shared_ptr<HVXDInvitationSession> HVXInvitationSessionRegistry::routedSession(
    const HVXInvitationField& sessionToken, const std::optional<std::string>& missingLogName) {
  // The common way in for all pushes but initiate: token to key, key to session, then a fresh idle
  // period. It never creates a session, so a push for an unknown conference gives null and its
  // handler returns without an error.
  const std::string key = HVXInvitationConferenceKey(sessionToken);
  std::shared_ptr<::HVXDInvitationSession> found = invitationSessionWithConferenceID(key);
  if (!found) {
    // A given name is logged in place of the conference ID; the relay cancel handler passes the
    // truncated peer ID.
    if (missingLogName) {
      QLLog(kRegistryPushLog, "No existing session found for %@, bail...", *missingLogName);
    } else {
      QLLog(kRegistryPushLog, "No existing session found for ID [%@], bail...",
            HVXInvitationConferenceLogDescription(key));
    }
    return nullptr;
  }
  // Reached for a found session alone, so pushes for unknown conferences do not extend anything.
  touchIncomingSession(key);
  return std::static_pointer_cast<HVXDInvitationSession>(found);
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerSessionInitated(
    const Handler& handler, const HVXInvitationInitiateArguments& a) {
  platform::assertMainQueue();
  const std::string key = HVXInvitationConferenceKey(a.sessionToken);
  QLLog(kRegistryPushLog, "Received InitiatePush for Conference %@, topic %@ myID %@ peerID %@.",
        HVXInvitationConferenceLogDescription(key), a.topic, registryLoggedID(a.myID), registryLoggedID(a.peerID));
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account =
      accounts ? accounts->accountWithServiceNameMyID(a.topic, registryText(a.myID)) : nullptr;
  if (!account) {
    QLLog(kRegistryPushLog, "No HVXDAccount matches topic %@ myID %@, bailing...", a.topic, registryLoggedID(a.myID));
    return std::nullopt;
  }
  QLLog(kRegistryPushLog, "HVXDAccount %@ matches incoming InitiatePush topic %@ myID %@", account->uniqueID(), a.topic,
        registryLoggedID(a.myID));
  std::shared_ptr<HVXDInvitationSession> session;
  if (std::shared_ptr<::HVXDInvitationSession> found = invitationSessionWithConferenceID(key)) {
    session = std::static_pointer_cast<HVXDInvitationSession>(found);
    touchIncomingSession(key);
  } else {
    const size_t held = incomingSessionCount(account->uniqueID());
    if (held >= kMaxIncomingSessionsPerAccount) {
      QLWarn(kRegistryPushLog,
             "Refusing InitiatePush for Conference %@: account %@ already holds %d invitation sessions",
             HVXInvitationConferenceLogDescription(key), account->uniqueID(), static_cast<int64_t>(held));
      return std::nullopt;
    }
    const std::optional<hvx::Value> remote =
        QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty");
    const std::string* remoteParty = remote ? remote->stringValue() : nullptr;
    if (!remoteParty || remoteParty->empty()) {
      return HVXError("HVXInvitationSessionRegistry", 1,
                      hvx::ValueDictionary{{"reason", hvx::Value("HVXInvitationRemoteParty is not set")}});
    }
    std::shared_ptr<::HVXDInvitationSession> made =
        setupNewInvitationSessionWithAccountDestinationsUniqueID(key, {*remoteParty}, account->uniqueID());
    if (!made) return std::nullopt;
    session = std::static_pointer_cast<HVXDInvitationSession>(made);
    trackIncomingSession(session->conferenceID(), account->uniqueID());
  }
  // Without the called side's link no accept could leave: the waiting link goes to the session,
  // and comes back when the session does not take the invitation (refused, or waiting for this
  // device's own initiate), for the next one.
  std::shared_ptr<HVXRelayTestLink> handed;
  if (calleeLink_ && !session->hvxLink()) {
    handed = std::move(calleeLink_);
    calleeLink_.reset();
    handed->setConferenceID(session->conferenceID());
    session->setHvxLink(handed);
  }
  Result result = session->processInitiatePushWithHandler(handler, a);
  if (handed && !session->callerProperties()) {
    handed->setConferenceID(std::nullopt);
    session->setHvxLink(nullptr);
    if (!calleeLink_) calleeLink_ = std::move(handed);
  }
  return result;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerSessionAccepted(
    const Handler& handler, const HVXInvitationAcceptArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received AcceptPush for Conference %@ topic %@ peerID %@ peerCN %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID), registryLoggedID(a.peerCN));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processAcceptPushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerSessionRejected(
    const Handler& handler, const HVXInvitationRejectArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received RejectPush for conference %@ topic %@ peerID %@ reason %d",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID), static_cast<int64_t>(a.reason));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processRejectPushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerSessionCancelled(
    const Handler& handler, const HVXInvitationCancelArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received CancelPush conference %@ topic %@ peerID %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processCancelPushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerIncomingMessage(
    const Handler& handler, const HVXInvitationSendMessageArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received SendPush conference %@ topic %@ peerID %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processSendPushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerRelayInitiated(
    const Handler& handler, const HVXInvitationRelayInitiateArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received RelayInitiatePush for conference %@ topic %@ peerID %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processRelayInitiatePushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerRelayUpdated(
    const Handler& handler, const HVXInvitationRelayUpdateArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received RelayUpdatePush for %@ topic %@ peerID %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, std::nullopt)) {
    return session->processRelayUpdatePushWithHandler(handler, a);
  }
  return std::nullopt;
}

HVXInvitationPushHandlerListener::Result HVXInvitationSessionRegistry::handlerRelayCancelled(
    const Handler& handler, const HVXInvitationRelayCancelArguments& a) {
  platform::assertMainQueue();
  QLLog(kRegistryPushLog, "Received RelayCancelPush conference %@ topic %@ peerID %@.",
        HVXInvitationConferenceLogDescription(HVXInvitationConferenceKey(a.sessionToken)), a.topic,
        registryLoggedID(a.peerID));
  if (std::shared_ptr<HVXDInvitationSession> session = routedSession(a.sessionToken, registryLoggedID(a.peerID))) {
    return session->processRelayCancelPushWithHandler(handler, a);
  }
  return std::nullopt;
}

void installRelayTestInvitationsFactories(HVXInvitationSessionRegistry::KeyPairLoader keyPairLoader) {
  // Installs how the two shared instances are made. The loader is captured by value, because the
  // factory may run after this function has returned.
  hvx::Instances::setFactory<::HVXRelayTestInvitations>(
      [keyPairLoader]() -> std::shared_ptr<::HVXRelayTestInvitations> {
        return HVXInvitationSessionRegistry::create(keyPairLoader);
      });
  // Asks for the registry through its shared instance, so pushes and other callers work with the
  // same session maps. Were that instance of a class that is no push listener, the cast would give
  // null and create() would receive a null listener.
  hvx::Instances::setFactory<RelayTestInvitationPushes>([] {
    // This subsystem's own registry, as installed above.
    std::shared_ptr<HVXInvitationPushHandlerListener> registry =
        std::dynamic_pointer_cast<HVXInvitationPushHandlerListener>(::HVXRelayTestInvitations::sharedInstance());
    return RelayTestInvitationPushes::create(registry);
  });
}

}  // namespace hvx::relaytest
