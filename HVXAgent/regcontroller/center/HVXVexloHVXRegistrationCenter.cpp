/*
 * Queues device registrations, authentications and deregistrations, and sends them after a
 * coalescing delay. The public calls check the record, put it in an optional queue or go straight
 * to a delayed step, and return true for accepted, not for answered. The delayed step then calls
 * the request builder, and finished messages go out through sendMessage(). Cancellation, a new
 * push token and the end of the dependent-registrations queue all lead to
 * _dequeuePendingRequestsIfNecessary(), which gives waiting work another chance. Work runs on the
 * main queue, so the lists need no lock, and create() must be used because init() relies on shared
 * ownership.
 */
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"

#include <algorithm>
#include <utility>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/CoalescingDelays.h"
#include "HVXAgent/regcontroller/dependents/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/log/QLLog.h"
#include "platform/messages/HVXBaseMessage.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"

namespace hvx::regcontroller {

namespace {

// Each name identifies one delayed step to DelayedPerform. They must stay distinct, so that
// rescheduling registrations does not move a waiting deregistration or authentication.
constexpr const char* kReallySendAuthentication = "__reallySendAuthenticateRegistration";
constexpr const char* kReallySendRegistration = "__reallySendRegistration";
constexpr const char* kReallySendDeregistration = "__reallySendDeregistration";

// Removes the first entry equal to the record (isEqual): true when there was one.
bool removeEqual(std::vector<std::shared_ptr<HVXVexloRegistration>>& list,
                 const std::shared_ptr<HVXVexloRegistration>& registration) {
  // Entries are dereferenced without a check, so the lists must hold no null record. The queueing
  // methods here reject null before they push.
  const auto found = std::find_if(list.begin(), list.end(), [&registration](const auto& entry) {
    return entry->isEqual(registration);
  });
  // Only the first match goes. That is enough for the two queues, where an equal entry is removed
  // before each push.
  if (found == list.end()) return false;
  list.erase(found);
  return true;
}

}  // namespace

// Construction has two steps because weak_from_this() and shared_from_this() work only once a
// shared_ptr owns the object. Calling init() from the constructor would throw at
// shared_from_this(). The constructor is private, which also rules out std::make_shared.
std::shared_ptr<HVXVexloHVXRegistrationCenter> HVXVexloHVXRegistrationCenter::create() {
  std::shared_ptr<HVXVexloHVXRegistrationCenter> center(new HVXVexloHVXRegistrationCenter());
  center->init();
  return center;
}

void HVXVexloHVXRegistrationCenter::init() {
  // The delivery is set up before the push listener and the dependents center, since both can lead
  // to a send and sendMessage() uses httpMessageDelivery_ without a null check.
  httpMessageDelivery_ = PXMessageDelivery::newHTTPMessageDelivery();
  httpMessageDelivery_->setUserAgent(kUserAgent);
  httpMessageDelivery_->setRetryInAirplaneMode(true);
  httpMessageDelivery_->setLogToRegistration(true);

  pushHandler_ = HVXPushHandler::sharedInstanceWithPortName(kPushPortName);
  pushHandler_->addListenerTopicsCommandsQueue(std::static_pointer_cast<HVXPushHandlerDelegate>(shared_from_this()), {},
                                               {}, platform::Queue::main());

  // The center owns gdrCenter_, so blocks kept there with a strong pointer back would form a cycle
  // and the destructor would never run.
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  gdrCenter_ = HVXGetDependentRegistrationsCenter::
      initWithPushHandlerHeartbeatCenterNetworkSupportSendMessageHandlerBlockMessageResponseHandlerBlock(
          pushHandler_, ::HVXDeviceHeartbeatCenter::sharedInstance(), PXNetworkSupport::sharedInstance(),
          [weak](const std::shared_ptr<HVXBaseMessage>& message) {
            // False tells the caller that nothing was sent, either because the center is gone or
            // because the message is null. The 36000 s timeout is applied on this path only;
            // sendRequest() leaves a message's own timeout alone.
            std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock();
            if (!center || !message) return false;
            message->setTimeout(kRequestTimeout);
            center->sendMessage(message);
            return true;
          },
          [weak] {
            QLLog(kRegistrationLog, "Processed getDependent queue");
            if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) {
              center->_dequeuePendingRequestsIfNecessary();
            }
          });
}

HVXVexloHVXRegistrationCenter::~HVXVexloHVXRegistrationCenter() {
  // Uses the raw pointer because shared_from_this() no longer works during destruction. Delayed
  // steps and push callbacks are cut off before the delivery is invalidated. The null checks cover
  // a center destroyed before init() had filled in its members.
  platform::DelayedPerform::cancelAll(this);
  if (pushHandler_) pushHandler_->removeListener(this);
  if (httpMessageDelivery_) httpMessageDelivery_->invalidate();
}

// ---- listeners ----

void HVXVexloHVXRegistrationCenter::addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>& listener) {
  platform::assertMainQueue();
  handlers_.add(listener);
}

void HVXVexloHVXRegistrationCenter::removeListener(const HVXVexloHVXRegistrationCenterListener* listener) {
  platform::assertMainQueue();
  handlers_.remove(listener);
}

// ---- queueing ----

bool HVXVexloHVXRegistrationCenter::authenticateRegistration(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return false;
  // The three checks run before the queue is touched, so a refused record changes nothing. A main
  // ID and a token are required for each type, a profile ID only for account registrations. An
  // empty string counts as missing.
  const std::optional<std::string>& mainID = registration->mainID();
  if (!mainID || mainID->empty()) {
    QLLog(kRegistrationLog, "Not sending HVX authentication, we have no main ID for registration: %@", registration);
    return false;
  }
  const std::optional<std::string>& profileID = registration->profileID();
  if (registration->registrationType() == kHVXRegistrationTypeAccount && (!profileID || profileID->empty())) {
    QLLog(kRegistrationLog, "Not sending HVX authentication, we have no profile ID for registration: %@", registration);
    return false;
  }
  const std::optional<hvx::SensitiveString> token = registration->authenticationToken();
  if (!token || token->value().empty()) {
    QLLog(kRegistrationLog, "Not sending HVX authentication, we have no auth token for registration: %@", registration);
    return false;
  }
  QLLog(kRegistrationLog, "Adding HVX authentication to the queue: %@", registration);
  QLLog(kRegistrationLog, " => Really adding");
  if (!queuedAuthentications_) queuedAuthentications_.emplace();
  // An equal entry is replaced by the new object and moves to the back, which is the end
  // reallySendAuthenticateRegistration() reads. With [A, B] queued, a call with A2 equal to A
  // gives [B, A2], and A2 is the next one handed over.
  const auto equal = std::find_if(queuedAuthentications_->begin(), queuedAuthentications_->end(),
                                  [&registration](const Registration& entry) { return entry->isEqual(registration); });
  if (equal != queuedAuthentications_->end()) {
    // Logged before the erase, which invalidates the iterator.
    QLLog(kRegistrationLog, " => Removing old registration info object: %@", *equal);
    queuedAuthentications_->erase(equal);
  } else {
    QLLog(kRegistrationLog, " => Simply adding registration info object: %@", registration);
  }
  queuedAuthentications_->push_back(registration);
  // Every accepted call has its own delayed send; the send itself waits while one is in flight.
  platform::DelayedPerform::schedule(shared_from_this(), kReallySendAuthentication, coalescingDelay(kQueueDelay),
                                     [](HVXVexloHVXRegistrationCenter& center) {
                                       center.reallySendAuthenticateRegistration();
                                     });
  return true;
}

void HVXVexloHVXRegistrationCenter::reallySendAuthenticateRegistration() {
  QLLog(kRegistrationLog, "Sending authenticate registration now...");
  // The queue may have been emptied by a cancellation during the delay, and back() on an empty
  // vector is undefined. Only the newest entry is handed over, and this step does not remove it
  // from the queue.
  if (queuedAuthentications_ && !queuedAuthentications_->empty()) {
    _sendAuthenticateRegistration(queuedAuthentications_->back());
  }
}

bool HVXVexloHVXRegistrationCenter::sendRegistration(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return false;
  if (!registration->authenticationCert()) {
    QLLog(kRegistrationLog, "Not registering, we have no cert for: %@", registration);
    return false;
  }
  if (!registration->canSendRegistration()) {
    QLLog(kRegistrationLog, "Not registering, not able to register: %@", registration);
    return false;
  }
  QLLog(kRegistrationLog, "Sending registration for %@", registration);
  // Relies on the numeric order of the status values: a record at or below HTTPRegistering is set
  // to it, while one already further along keeps its status instead of being moved back.
  if (registration->registrationStatus() <= HVXDRegistrationStatusHTTPRegistering) {
    registration->setRegistrationStatus(HVXDRegistrationStatusHTTPRegistering);
  }
  if (!queuedRegistrations_) queuedRegistrations_.emplace();
  // Removing first keeps at most one equal entry in the queue and makes the latest object, with
  // its current data, the one that stays.
  if (removeEqual(*queuedRegistrations_, registration)) {
    QLLog(kRegistrationLog, "Updating registration to the queue (replacing existing): %@", registration);
  } else {
    QLLog(kRegistrationLog, "Adding registration to the queue: %@", registration);
  }
  queuedRegistrations_->push_back(registration);
  // A burst of calls gives one register request, 3 s after the last.
  platform::DelayedPerform::reschedule(shared_from_this(), kReallySendRegistration, coalescingDelay(kQueueDelay),
                                       [](HVXVexloHVXRegistrationCenter& center) { center.reallySendRegistration(); });
  return true;
}

void HVXVexloHVXRegistrationCenter::reallySendRegistration() {
  QLLog(kRegistrationLog, "Sending registrations now...");
  // No record is passed: the request builder assembles the batch itself, which is why one delayed
  // step can serve many queued calls.
  _sendRegistrationAsDeregister(false);
}

bool HVXVexloHVXRegistrationCenter::sendDeregistration(const Registration& registration) {
  platform::assertMainQueue();
  // The record serves as a gate and for the log; it is not stored in any list. True means that the
  // deregistration step was scheduled, not that a request has gone out.
  if (!registration || !registration->authenticationCert()) {
    QLLog(kRegistrationLog, "Not deregistering, we have no cert for: %@", registration);
    return false;
  }
  QLLog(kRegistrationLog, "Adding deregistration to the queue: %@", registration);
  QLLog(kRegistrationLog, " => Really adding");
  _sendDeregistration(registration);
  return true;
}

void HVXVexloHVXRegistrationCenter::_sendDeregistration(const Registration& registration) {
  HVXRegistrationLogEvent(false, "Registration", "Sending HVX deregistration", 0);
  QLLog(kRegistrationLog, "Deferring deregistration for %@", registration);
  // Each call restarts the wait. If coalescingDelay() returns the 6 s unchanged, calls at 0 s and
  // 4 s give one deregistration at 10 s.
  platform::DelayedPerform::reschedule(shared_from_this(), kReallySendDeregistration,
                                       coalescingDelay(kDeregistrationDelay),
                                       [](HVXVexloHVXRegistrationCenter& center) { center.reallySendDeregistration(); });
}

void HVXVexloHVXRegistrationCenter::reallySendDeregistration() {
  QLLog(kRegistrationLog, "Sending deregistration now...");
  // Raised before the builder runs, so code reached from there already sees a deregistration
  // pending. This method does not lower it again; that is left to setPendingDeregistration().
  pendingDeregistration_ = true;
  _sendRegistrationAsDeregister(true);
}

// ---- cancellation and queries ----

void HVXVexloHVXRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  // The record is taken out of the in-flight lists as well as the queues, because an entry left in
  // flight would keep _hasOngoingAuthentications() true. The delivery is not told here, so this
  // edits bookkeeping and does not recall a message.
  if (removeEqual(currentRegistrations_, registration)) QLLog(kRegistrationLog, "Removing current registration");
  if (removeEqual(currentAuthentications_, registration)) QLLog(kRegistrationLog, "Removing current authentication");
  if (queuedAuthentications_ && removeEqual(*queuedAuthentications_, registration)) {
    QLLog(kRegistrationLog, "Cancelling queued authentications");
  }
  if (queuedRegistrations_ && removeEqual(*queuedRegistrations_, registration)) {
    QLLog(kRegistrationLog, "Cancelling queued registration");
  }
  // Without this a pending retry could queue the cancelled record's authentication again later.
  cancelAuthenticationRetries(registration);
  // Runs last, after the removals, so that the dequeue pass works from the lists without this
  // record.
  _dequeuePendingRequestsIfNecessary();
}

void HVXVexloHVXRegistrationCenter::cancelRegisterActionsForRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  // Touches the register side only. Queued and current authentications and their retries stay,
  // unlike in cancelActionsForRegistrationInfo().
  if (removeEqual(currentRegistrations_, registration)) {
    QLLog(kRegistrationLog, "Removing current registration: %@", registration);
  }
  if (queuedRegistrations_ && removeEqual(*queuedRegistrations_, registration)) {
    QLLog(kRegistrationLog, "Cancelling queued registration: %@", registration);
  }
  _dequeuePendingRequestsIfNecessary();
}

bool HVXVexloHVXRegistrationCenter::_hasRegistrationInQueue(const Registration& registration,
                                                            const std::optional<RegistrationList>& queue) const {
  if (!registration || !queue) return false;
  for (const Registration& entry : *queue) {
    // Compares four fields instead of calling isEqual(), so a different object with the same push
    // token, main ID, registration type and service type matches. Two records that both lack a
    // main ID agree on that field.
    if (entry->pushToken() == registration->pushToken() && entry->mainID() == registration->mainID() &&
        entry->registrationType() == registration->registrationType() &&
        entry->serviceType() == registration->serviceType()) {
      QLLog(kRegistrationLog, " => Has registration in queue: %@", entry);
      return true;
    }
  }
  return false;
}

bool HVXVexloHVXRegistrationCenter::isRegistering(const Registration& registration) {
  platform::assertMainQueue();
  // Looks at the queues only: a record found solely in currentRegistrations_ or
  // currentAuthentications_ gives false.
  if (_hasRegistrationInQueue(registration, queuedRegistrations_)) return true;
  return _hasRegistrationInQueue(registration, queuedAuthentications_);
}

std::optional<HVXVexloHVXRegistrationCenter::RegistrationList> HVXVexloHVXRegistrationCenter::activeRegistrations()
    const {
  // Registrations come first, then authentications, with no merging, so a record in both queues is
  // listed twice. Callers get nullopt, not an empty list, when nothing is queued.
  RegistrationList active;
  if (queuedRegistrations_) active.insert(active.end(), queuedRegistrations_->begin(), queuedRegistrations_->end());
  if (queuedAuthentications_) {
    active.insert(active.end(), queuedAuthentications_->begin(), queuedAuthentications_->end());
  }
  if (active.empty()) return std::nullopt;
  return active;
}

bool HVXVexloHVXRegistrationCenter::_hasOngoingAuthentications() const {
  // Counts waiting and in-flight authentications alike; an absent queue is the same as an empty
  // one.
  return (queuedAuthentications_ && !queuedAuthentications_->empty()) || !currentAuthentications_.empty();
}

// ---- push token ----

void HVXVexloHVXRegistrationCenter::handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>&,
                                                            const std::optional<hvx::Data>& pushToken) {
  platform::assertMainQueue();
  // The token serves only as a signal here and is not stored. setPushIdentityOnMessage() fetches
  // the identity afresh for each message.
  if (!pushToken || pushToken->empty()) return;
  QLLog(kRegistrationLog, "Token changed, _dequeuePendingRequestsIfNecessary");
  _dequeuePendingRequestsIfNecessary();
}

// ---- sending ----

bool HVXVexloHVXRegistrationCenter::sendRequest(const std::shared_ptr<HVXBaseMessage>& message) {
  platform::assertMainQueue();
  if (!message) return false;
  sendMessage(message);
  return true;
}

void HVXVexloHVXRegistrationCenter::sendMessage(const std::shared_ptr<HVXBaseMessage>& message) {
  QLLog(kRegistrationLog, "*** Sending message: %@", message);
  httpMessageDelivery_->sendMessage(message);
  // Marks the hand-over to the delivery, not an answer, and is set before dumpState() so that the
  // dump runs with the new time.
  dateSentLastHTTPMessage_ = hvx::Date{platform::Clock::now()};
  dumpState();
}

bool HVXVexloHVXRegistrationCenter::setPushIdentityOnMessage(HVXBaseMessage& message) {
  // Token, certificate and private key come from a single copy, so a message cannot mix parts of
  // two identities.
  const std::optional<VPSIdentity> identity = VPSConnection::copyIdentity();
  if (!identity) {
    QLWarn(kRegistrationLog, "No push identity yet for %@", message.description());
    return false;
  }
  message.setPushToken(identity->token);
  message.setPushCertificate(identity->certificate);
  message.setPushPrivateKey(identity->privateKey);
  return true;
}

}  // namespace hvx::regcontroller
