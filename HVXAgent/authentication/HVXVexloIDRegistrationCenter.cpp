/*
 * Builds the authentication center and keeps its bookkeeping: the records now authenticating, and
 * the profile requests waiting under string keys. Both authenticate calls end in
 * _sendAuthenticationRequestForceNew, which adds the record to the authenticating list;
 * removeFromAuthenticationQueue takes it out again. Cancelling a record clears it from the waiting
 * lists and then from the authenticating one. A center has to come from create, because the e-mail
 * watcher and the weak references used in callbacks need a shared owner. The public entry points
 * here that touch this state assert the main queue, as nothing locks it.
 */
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"

#include <algorithm>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"
#include "platform/messages/PXProfileVersionNumber.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/QLLocalizedString.h"

namespace hvx::authentication {

namespace {

// The five lists of waiting profile requests, in the order they are served and cancelled.
constexpr const char* kWaitingQueues[] = {
    HVXVexloIDRegistrationCenter::kInitialContextQueue, HVXVexloIDRegistrationCenter::kValidationQueue,
    HVXVexloIDRegistrationCenter::kConfirmQueue, HVXVexloIDRegistrationCenter::kUnlinkQueue,
    HVXVexloIDRegistrationCenter::kProfileValidationQueue};

}  // namespace

// A null record and a record without an e-mail both give an empty string, so callers need no check
// of their own before a lookup.
std::string lowercaseLogin(const std::shared_ptr<HVXVexloRegistration>& registration) {
  return registration ? hvx::asciiLowercase(registration->email().value_or(std::string())) : std::string();
}

std::shared_ptr<HVXVexloIDRegistrationCenter> HVXVexloIDRegistrationCenter::create(Dependencies dependencies) {
  // Checked before anything is built, since later methods dereference both pointers without
  // testing them.
  if (!dependencies.passwords || !dependencies.neighbours) {
    QLWarn(kAuthenticationLog, "Account authentication center needs a password manager and its neighbours");
    return nullptr;
  }
  // Taken out of the dependencies here because the next statement moves them away, after which
  // they must not be read.
  std::shared_ptr<::HVXVexloEmailInterface> watcher =
      dependencies.emailWatcher ? dependencies.emailWatcher : ::HVXVexloEmailInterface::sharedInstance();
  // The constructor is private, so std::make_shared could not reach it. Adding the listener also
  // has to wait until this shared pointer exists.
  auto center =
      std::shared_ptr<HVXVexloIDRegistrationCenter>(new HVXVexloIDRegistrationCenter(std::move(dependencies)));
  center->emailWatcher_ = watcher;
  if (watcher) {
    watcher->addListener(center);
  } else {
    QLLog(kAuthenticationLog, "No vetting e-mail watcher: vetted e-mails are not looked for");
  }
  return center;
}

HVXVexloIDRegistrationCenter::HVXVexloIDRegistrationCenter(Dependencies dependencies)
    : passwords_(std::move(dependencies.passwords)),
      neighbours_(std::move(dependencies.neighbours)),
      messageDelivery_(dependencies.messageDelivery ? std::move(dependencies.messageDelivery)
                                                    : PXMessageDelivery::newHTTPMessageDelivery()) {
  // Applies to a delivery passed in by the caller as well as to a new one, so the caller's own
  // user agent and protocol version are replaced.
  messageDelivery_->setUserAgent(kUserAgent);
  messageDelivery_->setProtocolVersion(PXProfileVersionNumber());
}

void HVXVexloIDRegistrationCenter::addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>& listener) {
  platform::assertMainQueue();
  handlers_.add(listener);
}

void HVXVexloIDRegistrationCenter::removeListener(const HVXVexloIDRegistrationCenterListener* listener) {
  platform::assertMainQueue();
  handlers_.remove(listener);
}

bool HVXVexloIDRegistrationCenter::authenticateRegistration(const Registration& registration) {
  return authenticateRegistrationForceNewToken(registration, false);
}

bool HVXVexloIDRegistrationCenter::authenticateRegistrationForceNewToken(const Registration& registration,
                                                                          bool forceNewToken) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Kicking off authentication request for: %@", registration);
  // True means an attempt is running, started now or earlier; false means there was no record or
  // it has no e-mail.
  return _sendAuthenticationRequestForceNew(registration, forceNewToken);
}

void HVXVexloIDRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return;
  for (const char* key : kWaitingQueues) _removeMessageForRegistrationFromQueueForKey(registration, key);
  removeFromAuthenticationQueue(registration);
}

// ---- the lists ----

HVXVexloIDRegistrationCenter::RequestList HVXVexloIDRegistrationCenter::_queueForKey(const std::string& key) const {
  // Returns a copy, so changes to it take effect only once they are handed back through
  // _setQueueForKey. Using find keeps a lookup from creating an entry.
  auto found = queues_.find(key);
  return found == queues_.end() ? RequestList() : found->second;
}

void HVXVexloIDRegistrationCenter::_setQueueForKey(RequestList list, const std::string& key) {
  if (key.empty()) return;
  // Keeps the rule that a key stored here has at least one request: setting an empty list under
  // "ConfirmQueue" removes that key.
  if (list.empty()) {
    queues_.erase(key);
  } else {
    queues_[key] = std::move(list);
  }
}

bool HVXVexloIDRegistrationCenter::_registrationIsAuthenticating(const Registration& registration) const {
  if (!registration) return false;
  // Relies on the list holding no null records; _sendAuthenticationRequestForceNew turns those
  // away before it adds one.
  return std::any_of(authenticating_.begin(), authenticating_.end(),
                     [&registration](const Registration& queued) { return queued->isEqual(registration); });
}

void HVXVexloIDRegistrationCenter::removeFromAuthenticationQueue(const Registration& registration) {
  if (!registration) return;
  // Drops each equal record, not just the same object. While one remains, a new authentication
  // call for it returns true without starting anything.
  std::erase_if(authenticating_, [&registration](const Registration& queued) { return queued->isEqual(registration); });
}

std::string HVXVexloIDRegistrationCenter::_displayStringForHVXRegistrationServiceType(
    const std::optional<std::string>& serviceType) {
  const std::string type = serviceType.value_or(std::string());
  std::string name;
  if (HVXIsPelluxRegistrationServiceType(type) || HVXIsCallingRegistrationServiceType(type)) {
    name = QLLocalizedStringFromTableInBundle("Pellux", "HVXLocalizable", "Password alert title: Pellux");
  } else if (HVXIsQalmoRegistrationServiceType(type)) {
    name = QLLocalizedStringFromTableInBundle("Qalmo", "HVXLocalizable", "Password alert title: Qalmo");
  }
  // Covers an absent or unrecognised service type, and also a lookup above that came back empty.
  if (name.empty()) name = QLLocalizedStringFromTableInBundle("Nimbro", "HVXLocalizable", "Password alert title: Nimbro");
  return name;
}

}  // namespace hvx::authentication
