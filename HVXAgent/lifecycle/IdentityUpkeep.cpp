// Keeping an account's identity usable and reporting about it: the purge, the credential and
// profile checks, the vetted handles query, the clients' refresh, the reports and the replay of
// what waited for the first unlock.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/AliasAndIdentityOperations.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationGuard.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {
namespace {

// Makes an owning string of a defaults key, as the dictionaries built in validateProfile are
// filled with string keys.
std::string upkeepKey(std::string_view name) { return std::string(name); }

// The completion of a credential check, called at most once whatever the delivery does.
struct OnceCompletion {
  // Takes over the caller's completion, which may be empty; the call operator then does nothing.
  explicit OnceCompletion(hvx::accounts::ValidateCredentialsCompletion c) : completion(std::move(c)) {}
  void operator()(const hvx::accounts::ValidateCredentialsAnswer& answer) {
    // One test covers both cases: no completion was given, or an earlier call has already used it
    // up.
    if (!completion) return;
    // The completion is moved out and the member cleared before it runs, so a call that comes back
    // in from inside the completion finds nothing left to call. The explicit nullptr matters
    // because a move alone need not leave the source empty.
    hvx::accounts::ValidateCredentialsCompletion once = std::move(completion);
    completion = nullptr;
    once(answer);
  }
  hvx::accounts::ValidateCredentialsCompletion completion;
};

}  // namespace

// Issues the unregister request first and then purges the identity, without waiting for or
// checking an outcome of the request. The purge call names no account: it goes to the shared key
// manager. When the guard refuses the account, neither step happens.
void AliasAndIdentityOperations::deactivateAndPurgeIdentify(const Account& account) {
  platform::assertMainQueue();
  QLWarn(kWarningLog, "***** Request to deactivate and purge my identity");
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) deactivateAndPurgeIdentify]")) return;
  QLLog(kRegistrationLog, " => Unregistering");
  parts_.requests->_unregisterAccount(account);
  QLLog(kRegistrationLog, " => Purging my message protection identity");
  if (auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) keys->purgeCryptoneIdentity();
}

// Sends a credential check for the account's registration and turns the delivered message into an
// answer. The delivery's error and its other arguments are ignored, so a caller sees a failure
// only as an answer whose fields were not filled in.
void AliasAndIdentityOperations::validateCredentials(const Account& account,
                                                     hvx::accounts::ValidateCredentialsCompletion completion) {
  platform::assertMainQueue();
  // Shared, so that every copy of the delivery block uses up the same single completion; a copy
  // held by value could each time call it afresh.
  auto once = std::make_shared<OnceCompletion>(std::move(completion));
  auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  if (!account || !center) {
    (*once)({});  // nothing to send with: no answer comes
    return;
  }
  center->sendValidateCredentialWithDeliveryCompletionBlock(
      account->registration(), [once](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>&,
                                      int64_t, const std::optional<hvx::ValueDictionary>&) {
        hvx::accounts::ValidateCredentialsAnswer answer;
        // A null message or one of another type fails the cast and leaves the answer as
        // constructed, but the completion is still called below, so the caller is not left waiting
        // once delivery reports.
        if (auto check = std::dynamic_pointer_cast<HVXValidateCredentialsMessage>(message)) {
          answer.message = check->responseMessage();
          answer.userID = check->responseUserID();
          answer.status = check->responseStatus();
          answer.origin = check->responseOrigin();
        }
        (*once)(answer);
      });
}

// Asks for the validated addresses only when the record part says the device is authenticated;
// otherwise the request is dropped, not kept for later.
void AliasAndIdentityOperations::refreshVettedAliases(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client request to refresh valid aliases");
  if (!parts_.record->isDeviceAuthenticated(account)) {
    QLLog(kRegistrationLog, "Request to refresh valid aliases, but device is not authenticated");
    return;
  }
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) {
    // A password prompt is allowed here because a client asked. No completion is passed, so this
    // method does nothing with the result itself.
    center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(account->registration(), true, nullptr);
  }
}

// Checks the stored region and base number with the registration center and, only if it accepts
// them, writes a profile with a new validation status to the account defaults. If it refuses, the
// defaults stay untouched.
void AliasAndIdentityOperations::validateProfile(const Account& account) {
  platform::assertMainQueue();
  if (!passesRegistrationGuard(account, "-[HVXDAccount(Registration) validateProfile]")) return;
  const hvx::ValueDictionary info = account->accountInfo();
  const hvx::Value* stored = info.find(kHVXServiceDefaultsProfileKey);
  const hvx::Value profile = stored ? *stored : hvx::Value();
  QLLog(kRegistrationLog, "Client request to validate profile info: %@   account: %@", profile.description(),
        account->uniqueID());
  // Both values stay optional because absence is treated in two ways: the center gets an empty
  // string, while the written profile leaves the key out. With a region but no base number, the
  // center sees the region and "", and the profile gets the region, status 2 and error code -1.
  const std::optional<std::string> regionID = profile.get<std::string>(kHVXServiceDefaultsProfileRegionIDKey);
  const std::optional<std::string> baseNumber = profile.get<std::string>(kHVXServiceDefaultsProfileBaseNumberKey);
  auto center = ::HVXVexloIDRegistrationCenter::sharedInstance();
  if (!center || !center->validateRegionPhoneNumberForRegistration(regionID.value_or(""), baseNumber.value_or(""),
                                                                   account->registration())) {
    return;
  }
  // Built from scratch: other entries of the stored profile are not copied into it.
  hvx::ValueDictionary requested;
  if (regionID) requested.set(upkeepKey(kHVXServiceDefaultsProfileRegionIDKey), hvx::Value(*regionID));
  if (baseNumber) requested.set(upkeepKey(kHVXServiceDefaultsProfileBaseNumberKey), hvx::Value(*baseNumber));
  requested.set(upkeepKey(kHVXServiceDefaultsProfileValdationStatusKey), hvx::Value(int64_t{2}));
  requested.set(upkeepKey(kHVXServiceDefaultsProfileValdationErrorCodeKey), hvx::Value(int64_t{-1}));
  hvx::ValueDictionary defaults;
  defaults.set(upkeepKey(kHVXServiceDefaultsProfileKey), hvx::Value(std::move(requested)));
  account->writeAccountDefaults(defaults);
}

// Broadcasts a refresh for each account the block is handed, then updates the daemon's topics once
// at the end.
void AliasAndIdentityOperations::_refreshRegistration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  // One context with boosting off serves all the broadcasts of this refresh.
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(false);
  auto daemon = ::HVXDaemon::sharedInstance();
  if (!daemon) return;
  // The block captures the local context and daemon by reference, so it must run before this
  // method returns. A return inside it skips just that account, not the rest.
  account->_broadcastAccountMessageBlock([&](const std::shared_ptr<::HVXDAccount>& each) {
    if (!each) return;
    const std::shared_ptr<HVXDService> service = each->service();
    // The service's push topic selects the broadcaster; an account without a service passes no
    // topic.
    const HVXDaemon::EventProxy proxy = daemon->registrationBroadcasterForTopicMessageContext(
        service ? std::optional<std::string>(service->pushTopic()) : std::nullopt, context);
    if (!proxy) return;
    QLLog(kRegistrationLog, "Broadcasting refresh registration for account %@", each->smallDescription());
    proxy->refreshRegistrationForAccount(each->uniqueID());
  });
  daemon->updateTopics();
}

// Hands the report to the shared controller with the account's registration; without an account or
// a controller it is dropped silently.
void AliasAndIdentityOperations::reportSpamWithMessagesToURI(const Account& account, const hvx::Value::Array& messages,
                                                             const std::string& toURI) {
  platform::assertMainQueue();
  if (!account) return;
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    controller->reportSpamWithMessagesToURIRegistration(messages, toURI, account->registration());
  }
}

void AliasAndIdentityOperations::reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(
    const Account& account, const std::string& unknownSender, const std::string& messageID,
    const hvx::Value& messageServerTimestamp, const std::string& toURI) {
  platform::assertMainQueue();
  if (!account) return;
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    controller->reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(
        unknownSender, messageID, messageServerTimestamp, toURI, account->registration());
  }
}

// Replays what was flagged as pending: first the handle and dependent checks, then at most one
// re-registration.
void AliasAndIdentityOperations::systemDidLeaveFirstDataProtectionLock(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "System did leave first unlock, checking pending items");
  // A reference, so clearing a flag changes the account's own state, and flags set by the calls
  // below are seen by later tests.
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  if (flags.pendingHandlesCheck || flags.pendingDependantCheck) {
    if (flags.pendingHandlesCheck) {
      QLLog(kRegistrationLog, "   We had a pending handle request, kicking off");
      // Cleared before the work starts, so a request that is put off again can set the flag anew
      // without it being wiped here.
      flags.pendingHandlesCheck = false;
    }
    if (flags.pendingDependantCheck) {
      QLLog(kRegistrationLog, "   We had a dependent reg request, kicking off");
      flags.pendingDependantCheck = false;
    }
    // Either flag starts both checks: with only pendingDependantCheck set, the handles are queried
    // too.
    parts_.handles->updateHandles(account, true);
    parts_.dependents->issueDependantCheck(account);
  }
  // Re-identify takes precedence and also clears a pending re-register: with both set, there is
  // one call with true and none with false.
  if (flags.pendingReIdentify) {
    QLLog(kRegistrationLog, "   We had a pending re-identify request, kicking off");
    flags.pendingReIdentify = false;
    flags.pendingReRegister = false;
    parts_.requests->reregisterAndReidentify(account, true);
  } else if (flags.pendingReRegister) {
    QLLog(kRegistrationLog, "   We had a pending re-register request, kicking off");
    flags.pendingReIdentify = false;
    flags.pendingReRegister = false;
    parts_.requests->reregisterAndReidentify(account, false);
  }
}

}  // namespace hvx::lifecycle
