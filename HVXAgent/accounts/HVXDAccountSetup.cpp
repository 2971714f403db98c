// The account's set-up at creation, the alias repair, the peer-query callback and the teardown.
#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/accounts/AccountClockWarning.h"
#include "HVXAgent/accounts/AccountInfoLogForm.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AddressFormatting.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::accounts {

namespace {

constexpr LogHandle kAccountLog = OSLogHandleForHVXCategory("HVXDAccount");
constexpr LogHandle kCleanupLog = OSLogHandleForHVXCategory("AccountCleanup");
constexpr LogHandle kMessageServiceLog = OSLogHandleForHVXCategory("MessageService");
// The name under which the destructor cancels a pending broadcast.
constexpr std::string_view kBroadcastAccountInfoChanged = "_broadcastAccountInfoChanged";

// The services whose Vexlo ID accounts carry the sentinel alias on an SMS-identifying device.
constexpr std::string_view kSentinelServices[] = {"com.vexlo.torvik", "com.vexlo.qvt", "com.vexlo.private.kq"};

std::string key(std::string_view name) { return std::string(name); }

bool isSentinelService(const std::string& identifier) {
  for (std::string_view service : kSentinelServices) {
    if (hvx::asciiEqualIgnoringCase(identifier, service)) return true;
  }
  return false;
}

// The phone number of the first tracked phone-number record, in list order.
std::optional<std::string> trackedPhoneNumber() {
  auto controller = Instances::existingInstance<::HVXVexloRegistrationController>();
  if (!controller) return std::nullopt;
  std::optional<::HVXVexloRegistrationController::RegistrationList> tracked = controller->trackedRegistrations();
  if (!tracked) return std::nullopt;
  for (const auto& record : *tracked) {
    if (!record) continue;
    logDebug(kCleanupLog, " => Checking %@", record);
    // The first record of this type decides the answer, whatever number it holds; later ones are
    // not consulted.
    if (record->registrationType() == kHVXRegistrationTypePhoneNumber) {
      logDebug(kCleanupLog, " => hit!");
      return record->phoneNumber();
    }
  }
  return std::nullopt;
}

// An entry that is not a dictionary, has no status or has one that is not a number gives nullopt,
// which _cleanupAccount reads as 0 and so drops.
std::optional<int64_t> aliasStatusOf(const Value& entry) {
  const Value* status = entry.dictionaryValue() ? entry.dictionaryValue()->find(kHVXServiceDefaultsAliasStatusKey) : nullptr;
  return status ? HVXVexloRegistration::integerValueOfNumber(*status) : std::nullopt;
}

// What a peer-query error asks of the account.
enum class PeerErrorAction { none, reregister, reidentify, clockWarning };

// The line is a format string whose one %d receives the error code, so a new row needs exactly
// that placeholder.
struct PeerErrorRow {
  int64_t code;
  const char* line;
  PeerErrorAction action;
};

// Looked up by exact code; an error whose code has no row is ignored. Keep the codes distinct,
// because the lookup runs to the end and the last match would win.
constexpr PeerErrorRow kPeerErrorTable[] = {
    {5000, "Query failed with %d  -  Unauthenticated, re-registering", PeerErrorAction::reregister},
    {5006, "Query failed with %d  -  Bad push token, re-registering", PeerErrorAction::reregister},
    {5029, "Query failed with %d  -  Not authorized, re-registering", PeerErrorAction::reregister},
    {5032, "Query failed with %d  -  Bad signature, re-identifying", PeerErrorAction::reidentify},
    {5033, "Query failed with %d  -  Requires new signature, re-identifying", PeerErrorAction::reidentify},
    {5034, "Query failed with %d  -  Requires new registration, re-registering", PeerErrorAction::reregister},
    {5087, "Query failed with %d  -  Warning", PeerErrorAction::clockWarning},
};

}  // namespace

// ---- set-up ----

void HVXDAccount::_setupAccount() {
  // The flag stays true through every step below and is cleared only at the end, so an early
  // return added here would leave it set. The account must already be owned by a shared_ptr, since
  // shared_from_this is used; this rules out a call from the constructor.
  duringInit_ = true;
  createdDuringSetup_ = false;
  registrationInfo_.reset();
  _resetVariables();
  _cleanupAccount();
  if (auto pairing = HVXPairingManager::sharedInstance()) {
    // Registered through a weak pointer, so the pairing manager does not keep the account alive.
    pairing->addDelegate(std::weak_ptr<HVXPairingManagerDelegate>(shared_from_this()));
  }
  if (auto peers = HVXPeerIDManager::sharedInstance()) {
    std::weak_ptr<HVXDAccount> weak = std::static_pointer_cast<HVXDAccount>(shared_from_this());
    // The callback holds the account weakly as well and does nothing once it is gone. It is
    // registered under uniqueID_, the same token tearDownRegistrations uses to remove it, so the
    // ID must not change in between.
    peers->addCompletionBlockForToken(
        [weak](const std::string& fromURI, const Value&, const std::string& service, bool,
               const std::optional<Value>& errors, bool) {
          if (auto account = weak.lock()) account->peerQueryCompleted(fromURI, service, errors);
        },
        uniqueID_);
  }
  migrateStoredErrorReason();
  duringInit_ = false;
}

void HVXDAccount::migrateStoredErrorReason() {
  const int64_t reason = registrationErrorReason();
  // Goes on only when the error reads -1 while the reason does not. With error -1 and reason 7,
  // the code derived from 7 is stored; with any other error, the stored one is left alone.
  if (registrationError() != -1 || reason == -1) return;
  const int64_t code = HVXRegistrationErrorFromFailureReason(static_cast<int32_t>(reason));
  const ValueDictionary* stored = registrationInfoDictionary();
  // Starts from a copy of the stored registration info, so that its other fields are written back
  // along with the new code.
  ValueDictionary repaired = stored ? *stored : ValueDictionary();
  repaired.set(key(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey), Value(code));
  ValueDictionary change;
  change.set(key(kHVXServiceDefaultsRegistrationInfoKey), Value(std::move(repaired)));
  _writeAccountDefaultsForce(change, true);
  QLLog(kAccountLog, "Setting registration error to %d (%@) from reason %d", code,
        std::string(HVXStringFromRegistrationError(code)), reason);
}

// Copies the aliases worth keeping into a new list, adds the sentinel where it is due, and writes
// the list back only if something was dropped or added. The kept aliases stay in their original
// order.
void HVXDAccount::_cleanupAccount() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Three conditions must all hold: the device can identify by SMS, the account is of the Vexlo ID
  // type, and its service is one of the sentinel services.
  const bool sentinelApplies = device && device->supportsSMSIdentification() &&
                               accountType() == kHVXAccountTypeVexloID && isSentinelService(service_->identifier());
  // When no number is found, the own-number test in the loop is off.
  const std::optional<std::string> phoneNumber = trackedPhoneNumber();
  const Value* stored = accountInfo_.find(kHVXServiceDefaultsAliasesKey);
  const Value::Array* entries = stored ? stored->arrayValue() : nullptr;
  Value::Array kept;
  bool dropped = false;
  bool sawSentinel = false;
  if (entries) {
    for (const Value& entry : *entries) {
      const std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey);
      const std::string text = alias.value_or("");
      if (sentinelApplies && hvx::asciiEqualIgnoringCase(text, kHVXServiceDefaultsSentinelAlias)) sawSentinel = true;
      // A missing status counts as 0, so it is dropped like 0 and 1; an alias with status 2 or 3
      // goes on to the next tests.
      if (aliasStatusOf(entry).value_or(0) <= 1) {
        QLLog(kCleanupLog, "  Found unvalidated/failed alias: %@", QLTruncatedLoggingStringForString(text));
        dropped = true;
        continue;
      }
      const std::string stripped = QLStripFormattingFromAddress(text);
      // An alias that stripping changes by more than letter case is dropped, not rewritten to its
      // stripped form.
      if (!hvx::asciiEqualIgnoringCase(stripped, text)) {
        QLLog(kCleanupLog, "  Found bad alias: %@ => %@", QLTruncatedLoggingStringForString(text),
              QLTruncatedLoggingStringForString(stripped));
        dropped = true;
        continue;
      }
      // Applies to Vexlo ID accounts only; on other account types an alias equal to the tracked
      // number is kept.
      if (accountType() == kHVXAccountTypeVexloID && phoneNumber && stripped == *phoneNumber) {
        QLLog(kCleanupLog, "  Found bad alias, it was my phone number: %@ => %@",
              QLTruncatedLoggingStringForString(stripped), QLTruncatedLoggingStringForString(*phoneNumber));
        dropped = true;
        continue;
      }
      // The whole entry is kept, not just its alias and status, so any other fields in it survive
      // the rewrite.
      kept.push_back(entry);
    }
  }
  // An account that is not registered gets no sentinel, even if the other conditions hold.
  const bool addSentinel = sentinelApplies && !sawSentinel && isRegistered();
  if (addSentinel) {
    ValueDictionary sentinel;
    sentinel.set(key(kHVXServiceDefaultsAliasKey), Value(hvx::asciiLowercase(kHVXServiceDefaultsSentinelAlias)));
    // Status 3 is above the limit of 1 tested in the loop, so a later clean-up does not drop the
    // new entry for its status.
    sentinel.set(key(kHVXServiceDefaultsAliasStatusKey), Value(int64_t{3}));
    kept.push_back(Value(std::move(sentinel)));
    QLLog(kCleanupLog, "Account is missing sentinel alias, repairing...");
    QLLog(kCleanupLog, "Indicating that we need to re-register for alias repair");
    // Only records the need; nothing in this method starts the registration itself.
    QLSetAppBoolForKey(kReRegisterForAliasRepairKey, true);
  }
  // Without a change nothing is written, so an account whose aliases are in order costs no forced
  // write at each set-up.
  if (!addSentinel && !dropped) return;
  // Logged from a copy, before the list is moved into the change below.
  QLLog(kCleanupLog, "  Updating with repaired aliases: %@", LoggedAccountInfo(Value(kept)));
  ValueDictionary change;
  change.set(key(kHVXServiceDefaultsAliasesKey), Value(std::move(kept)));
  _writeAccountDefaultsForce(change, true);
}

// ---- peer-query results ----

void HVXDAccount::peerQueryCompleted(const std::string& fromURI, const std::optional<std::string>& service,
                                     const std::optional<Value>& errors) {
  // Results are taken only for this account's query service and for one of its own aliases. The
  // errors are then gathered into two flags, and at most one call to re-identify or re-register
  // follows, however many errors came in.
  platform::assertMainQueue();
  const std::string fromID = hvx::_stripVZIDPrefix(fromURI);
  if (!service || fromURI.empty()) return;
  if (service != service_->queryService()) return;
  bool own = false;
  // aliasStrings() is compared with the ID after its prefix is stripped, so both sides must be in
  // unprefixed form; letter case counts.
  for (const std::string& alias : aliasStrings()) own = own || alias == fromID;
  if (!own) return;
  QLLog(kMessageServiceLog,
        "Received IDQueryCompletedWithFromURI for service %@ fromURI %@ fromID %@ isRelevant? %@  errors %@", *service,
        QLTruncatedLoggingStringForString(fromURI), QLTruncatedLoggingStringForString(fromID), "YES",
        errors ? errors->description() : std::string("(null)"));
  bool reregisterNoted = false;
  bool reidentifyNoted = false;
  // A result without errors, or with errors that are not a dictionary, leaves both flags false and
  // ends at the check after the loop.
  const ValueDictionary* byURI = errors ? errors->dictionaryValue() : nullptr;
  if (byURI) {
    for (const auto& [uri, value] : *byURI) {
      (void)uri;
      std::optional<HVXError> error = HVXError::fromDictionaryRepresentation(value);
      if (!error || error->domain() != PXErrorDomain) continue;
      // Counts only errors whose user info has the from-identity key; others of the same domain
      // and code are passed over.
      if (!error->userInfo().find(HVXPeerIDManagerFromIdentityUserInfoKey)) continue;
      if (!isDeviceRegistered()) continue;
      const PeerErrorRow* row = nullptr;
      for (const PeerErrorRow& candidate : kPeerErrorTable) {
        if (candidate.code == error->code()) row = &candidate;
      }
      if (!row) continue;
      QLLog(kMessageServiceLog, row->line, error->code());
      if (row->action == PeerErrorAction::reregister) reregisterNoted = true;
      // Acts at once, inside the loop, and sets neither flag, so a clock error alone leads to no
      // new registration.
      if (row->action == PeerErrorAction::clockWarning) showClockWarningIfDue();
      if (row->action == PeerErrorAction::reidentify) {
        // Re-identifying takes precedence, so the remaining errors need not be read. With 5000
        // followed by 5032 both flags are set, yet only reIdentify is called; with 5032 first,
        // 5000 is never looked at.
        reidentifyNoted = true;
        break;
      }
    }
  }
  if (!reidentifyNoted && !reregisterNoted) return;
  // The request goes to the primary account when there is one, otherwise to this account itself.
  std::shared_ptr<::HVXDAccount> target = primaryAccount();
  if (!target) target = shared_from_this();
  if (reidentifyNoted) {
    target->reIdentify();
  } else {
    target->reregister();
  }
}

// ---- teardown ----

HVXDAccount::~HVXDAccount() {
  QLLog(kAccountLog, "Dealloc HVXAccount: %@", uniqueID_);
  // A pending coalesced broadcast holds the account weakly; cancelling drops its entry at once.
  if (pendingAccountInfoBroadcast_ && platform::Engine::installedOrNull()) {
    platform::DelayedPerform::cancel(this, kBroadcastAccountInfoChanged);
  }
  // By now the last shared_ptr is gone and shared_from_this would throw, so the teardown may
  // identify the account only by uniqueID_ and the raw this pointer.
  tearDownRegistrations();
}

// Undoes the registrations one by one. Each centre is looked up as an existing instance and
// skipped if there is none. The listener object must last until the end, because the removals need
// the listeners it hands out.
void HVXDAccount::tearDownRegistrations() {
  if (auto peers = Instances::existingInstance<::HVXPeerIDManager>()) peers->removeCompletionBlockForToken(uniqueID_);
  if (auto pairing = Instances::existingInstance<::HVXPairingManager>()) pairing->removeDelegate(this);
  // A reference to the field, not a second owner, so the reset at the end is not held back by it.
  // An account that never had listeners skips these removals.
  if (const std::shared_ptr<AccountRegistrationListeners>& listeners = fields_.listeners) {
    if (auto controller = Instances::existingInstance<::HVXVexloRegistrationController>()) {
      controller->removeListener(listeners->controllerListener());
    }
    if (auto sms = Instances::existingInstance<::HVXVexloSMSRegistrationCenter>()) {
      sms->removeListener(listeners->smsCenterListener());
    }
    if (auto id = Instances::existingInstance<::HVXVexloIDRegistrationCenter>()) {
      id->removeListener(listeners->idCenterListener());
    }
    if (auto center = Instances::existingInstance<::HVXVexloHVXRegistrationCenter>()) {
      center->removeListener(listeners->hvxCenterListener());
    }
    if (auto monitor = Instances::existingInstance<QLSystemMonitor>()) {
      monitor->removeListener(listeners->systemMonitorListener());
    }
  }
  // Registration pushes: no longer accepted, no longer tracked, no longer heard.
  if (fields_.pushHandler) fields_.pushHandler->setRegistered(false);
  // Uses the account's ID rather than the push handler, so it runs even when the account has no
  // handler.
  if (auto pushes = Instances::existingInstance<::HVXDRegistrationPushManager>()) {
    pushes->stopTrackingRegisteredAccountID(uniqueID_);
  }
  // Needs both objects, so it has to come before the listeners are reset below.
  if (fields_.pushHandler && fields_.listeners) fields_.pushHandler->removeListener(fields_.listeners->pushHandlerListener());
  // The registration agent: the record's pending actions, lists and heartbeat.
  if (registrationInfo_) {
    if (auto controller = Instances::existingInstance<::HVXVexloRegistrationController>()) {
      // Pending actions are cancelled first, while the controller still tracks the record; then
      // the record is taken out of its lists.
      controller->cancelActionsForRegistrationInfo(registrationInfo_);
      controller->stopTrackingRegistration(registrationInfo_);
      controller->removeAuthenticatedRegistration(registrationInfo_);
      controller->stopTrackingActiveRegistration(registrationInfo_);
    }
    // Independent of the controller above: the heartbeat centre is told to drop the record even if
    // there is no controller.
    if (auto heartbeat = Instances::existingInstance<::HVXVexloHeartbeatCenter>()) {
      heartbeat->removeRegistrationInfo(registrationInfo_);
    }
  }
  if (fields_.restoreTimer) {
    // Invalidated before the pointer is dropped. Clearing the pointer also makes a repeated call
    // skip this step.
    fields_.restoreTimer->invalidate();
    fields_.restoreTimer.reset();
  }
  // The listener objects leave the process-wide notifications they observe as they go.
  fields_.listeners.reset();
}

}  // namespace hvx::accounts
