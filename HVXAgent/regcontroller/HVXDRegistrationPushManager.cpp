/*
 * Turns a re-register push into an action on each account it matches. Tracked account IDs decide
 * whether the push handler is registered at all. An arriving push is narrowed by service, then by
 * account kind, then by user, and its style becomes the action to run. A credential check is the
 * one asynchronous action: its answer comes back into the same action switch with a flag that
 * stops a second check.
 */
#include "HVXAgent/regcontroller/HVXDRegistrationPushManager.h"

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::regcontroller {
namespace {

std::string shown(const std::optional<std::string>& text) { return text ? *text : std::string("(null)"); }
std::string shown(const std::optional<int64_t>& number) { return number ? std::to_string(*number) : "(null)"; }

// An absent value equals nothing, not even an empty string. Only ASCII letters are folded.
bool equalIgnoringCase(const std::optional<std::string>& a, const std::string& b) {
  return a && hvx::asciiLowercase(*a) == hvx::asciiLowercase(b);
}

}  // namespace

// The manager can be handed over as a listener only once a shared_ptr owns it, so this happens
// here and not in the constructor.
std::shared_ptr<HVXDRegistrationPushManager> HVXDRegistrationPushManager::create() {
  std::shared_ptr<HVXDRegistrationPushManager> manager(new HVXDRegistrationPushManager());
  manager->pushHandler_->addListener(manager);
  return manager;
}

HVXDRegistrationPushManager::HVXDRegistrationPushManager() : pushHandler_(HVXRegistrationPushHandler::create()) {}

// The handler is switched off whatever registeredForPushes_ says. Removal goes by raw pointer,
// because no shared_ptr to this object can be had any more during destruction.
HVXDRegistrationPushManager::~HVXDRegistrationPushManager() {
  pushHandler_->setRegistered(false);
  pushHandler_->removeListener(this);
}

void HVXDRegistrationPushManager::startTrackingRegisteredAccountID(const std::optional<std::string>& accountID) {
  platform::assertMainQueue();
  if (!accountID) return;
  QLLog("HVXDRegistrationPushManager now tracking registered account ID: %@", *accountID);
  // The IDs form a set, so tracking the same ID twice still takes only one stop to undo.
  registeredAccountIDs_.insert(*accountID);
  _updatePushState();
}

void HVXDRegistrationPushManager::stopTrackingRegisteredAccountID(const std::optional<std::string>& accountID) {
  platform::assertMainQueue();
  if (!accountID) return;
  QLLog("HVXDRegistrationPushManager stopped tracking registered account ID: %@", *accountID);
  registeredAccountIDs_.erase(*accountID);
  _updatePushState();
}

// Acts only when the set turns from empty to non-empty or back. Tracking A and B and then stopping
// both calls setRegistered(true) once, on A, and setRegistered(false) once, when the last ID goes.
void HVXDRegistrationPushManager::_updatePushState() {
  if (!registeredAccountIDs_.empty() && !registeredForPushes_) {
    QLLog("HVXDRegistrationPushManager now accepting incoming pushes");
    pushHandler_->setRegistered(true);
    registeredForPushes_ = true;
  } else if (registeredAccountIDs_.empty() && registeredForPushes_) {
    QLLog("HVXDRegistrationPushManager no longer accepting incoming pushes");
    pushHandler_->setRegistered(false);
    registeredForPushes_ = false;
  }
}

void HVXDRegistrationPushManager::fakeIncomingPushForUserIDStyleService(const std::optional<std::string>& userID,
                                                                        const std::optional<int64_t>& style,
                                                                        const std::optional<std::string>& service) {
  // The handler argument isn't used by the callee, so null is fine and the fake push takes the
  // same path as a real one.
  handlerReregisterUserIDStyleService(nullptr, userID, style, service);
}

void HVXDRegistrationPushManager::handlerReregisterUserIDStyleService(
    const std::shared_ptr<HVXRegistrationPushHandler>&, const std::optional<std::string>& userID,
    const std::optional<int64_t>& style, const std::optional<std::string>& service) {
  platform::assertMainQueue();
  QLLog("Received register push for: %@   style: %@  service: %@", shown(userID), shown(style), shown(service));
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // Only a monitor that reports an unfinished setup blocks the push; with no monitor the work goes
  // on.
  if (monitor && !monitor->isSetup()) {
    QLLog("System not setup, ignoring re-register push");
    return;
  }
  std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
  if (!registry) return;
  HVXDAccountController::AccountList candidates;
  // A named service that can't be found leaves the candidates empty, so nothing is re-registered.
  // Only an absent or empty name widens the push to all accounts.
  if (service && !service->empty()) {
    std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
    std::shared_ptr<HVXDService> named = services ? services->serviceWithName(*service) : nullptr;
    if (named) candidates = registry->accountsOnService(named);
  } else {
    candidates = registry->accounts();
  }
  // Once this is false, userID is known to hold a value, which is what makes the *userID below
  // valid.
  const bool everyUser = !userID || userID->empty();
  for (const std::shared_ptr<::HVXDAccount>& account : candidates) {
    if (!account || !_shouldReRegisterAccount(account)) continue;
    std::shared_ptr<HVXVexloRegistration> record = account->registration();
    // Either the record's user ID or its profile ID may match. An account without a record is
    // reached only by a push for every user.
    const bool matches = everyUser || (record && record->userID() && equalIgnoringCase(record->userID(), *userID)) ||
                         (record && record->profileID() && equalIgnoringCase(record->profileID(), *userID));
    // A push without a style becomes -1, which does nothing.
    if (matches) _handleResponseForPushIDWithAction(account, style.value_or(-1), false);
  }
}

// Types 1 and 0 always qualify. Any other type needs a service whose ad hoc type is 0, so an
// account without a service is left out.
bool HVXDRegistrationPushManager::_shouldReRegisterAccount(const std::shared_ptr<::HVXDAccount>& account) {
  const int64_t type = account->accountType();
  if (type == 1) {
    QLLog("Account is VexloID %@", account->smallDescription());
    return true;
  }
  if (type == 0) {
    QLLog("Account is Phone Number %@", account->smallDescription());
    return true;
  }
  return account->service() && account->service()->adHocServiceType() == 0;
}

void HVXDRegistrationPushManager::_handleResponseForPushIDWithAction(const std::shared_ptr<::HVXDAccount>& account,
                                                                     int64_t action, bool followsAnswer) {
  std::shared_ptr<HVXVexloRegistration> record = account->registration();
  switch (action) {
    case 0:
      QLLog("  => Registration needs to start from ground (0)");
      QLLog("  => Registration needs to start from ground 0");
      // The record is changed and saved before reIdentify() runs, so that step starts from the
      // cleared state. An account without a record is still re-identified.
      if (record) {
        record->setRegistrationStatus(0);
        HVXRegistrationClearAuthenticationToken(record);
        record->saveToKeychain();
      }
      account->reIdentify();
      return;
    case 1:
      QLLog("  => Registration needs to start at HVX Authentication (1)");
      QLLog("  => Registration needs to start at HVX Authentication");
      // Both certificates and the URIs are dropped before reregister(), which is all that sets
      // this action apart from action 2, where the record is left as it is.
      if (record) {
        record->setAuthenticationCert(std::nullopt);
        record->setUris(std::nullopt);
        record->setRegistrationCert(std::nullopt);
      }
      account->reregister();
      return;
    case 2:
      QLLog("  => Registration needs to start at register (2)");
      QLLog("  => Registration needs to start at register");
      account->reregister();
      return;
    case 3: {
      QLLog("  => Server would like us verify our credentials (3)");
      if (followsAnswer) {
        // A check's answer that asks for another check would loop the requests.
        QLWarn("Ignoring a credential check asked for by a credential check's answer");
        return;
      }
      // The manager is held weakly, so a pending check doesn't prolong its life. The account is
      // held strongly and stays valid until the answer arrives.
      std::weak_ptr<HVXDRegistrationPushManager> weakSelf = weak_from_this();
      account->validateCredentialsWithDeliveryCompletionBlock(
          [weakSelf, account](const hvx::accounts::ValidateCredentialsAnswer& answer) {
            QLLog("Response for ValidateCred Message: Respone Message: %@ UserID: %@  ResponseStatus: %@ Origin %@",
                  shown(answer.message), shown(answer.userID), shown(answer.status), shown(answer.origin));
            // A missing status reads as -1 and so counts as a failure; only an explicit 0 goes on.
            if (answer.status.value_or(-1) != 0) {
              QLWarn("An error has occured with the Validate Credentials Message: %@", shown(answer.message));
              return;
            }
            if (std::shared_ptr<HVXDRegistrationPushManager> self = weakSelf.lock()) {
              // The answer's origin is used as the next action. Status 0 with origin 2
              // re-registers the account, origin 3 stops at the warning above, and a missing
              // origin becomes -1 and does nothing.
              self->_handleResponseForPushIDWithAction(account, answer.origin.value_or(-1), true);
            }
          });
      return;
    }
    case -1:
      QLLog("  => No action is needed (-1)");
      return;
    default:
      return;
  }
}

}  // namespace hvx::regcontroller
