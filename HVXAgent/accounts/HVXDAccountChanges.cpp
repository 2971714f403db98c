// The account's defaults write, its client events and the updates that clients and the paired
// device send.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/AccountInfoChanges.h"
#include "HVXAgent/accounts/AccountInfoLogForm.h"
#include "HVXAgent/accounts/AccountInfoUpdateKeys.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Logging.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::accounts {

namespace {

// Logging is split by concern: this handle takes writes refused during init or removal, the next
// one the update's refused keys and alias differences, and the third the account's remaining
// lines.
constexpr LogHandle kAccountSyncLog = OSLogHandleForHVXCategory("AccountSync");
constexpr LogHandle kAccountUpdateLog = OSLogHandleForHVXCategory("AccountUpdate");
constexpr LogHandle kAccountLog = OSLogHandleForHVXCategory("HVXDAccount");
// The delayed broadcast is scheduled and cancelled under this name together with the account, so
// the places that use it must agree on it.
constexpr std::string_view kBroadcastAccountInfoChanged = "_broadcastAccountInfoChanged";
constexpr double kAccountInfoBroadcastDelay = 2.0;

std::string key(std::string_view name) { return std::string(name); }

// Makes a new context with boosting switched off; callers pass it along with a broadcast.
std::shared_ptr<QLMessageContext> unboostedContext() {
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(false);
  return context;
}

// Which clients hear a key's event: all clients of the topic's service, or its registration
// clients only.
enum class Audience { Service, Registration };

using EventSender = void (*)(HVXDaemonListenerProtocol& proxy, const std::string& uniqueID, const Value& value);

// One row ties a defaults key to the clients that hear of it, the line logged when it is sent and
// the function that turns the stored value into the typed event. A new key needs a row here and no
// change to the sending loop.
struct KeyEvent {
  std::string_view key;
  Audience audience;
  const char* logLine;
  EventSender send;
};

// The null marker travels as null, as does a value of another kind than the event carries.
const KeyEvent kKeyEvents[] = {
    {kHVXServiceDefaultsRegistrationInfoKey, Audience::Service, "Broadcasting registration status info changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountRegistrationStatusInfoChanged(id, value.as<ValueDictionary>());
     }},
    {kHVXServiceDefaultsAliasesKey, Audience::Service, "Broadcasting aliases changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountAliasesChanged(id, value.as<Value::Array>());
     }},
    {kHVXServiceDefaultsVettedAliasesKey, Audience::Registration, "Broadcasting vetted aliases changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountVettedAliasesChanged(id, value.as<Value::Array>());
     }},
    {kHVXServiceDefaultsProfileKey, Audience::Registration, "Broadcasting profile changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountProfileChanged(id, value.as<ValueDictionary>());
     }},
    {kHVXServiceDefaultsLoginAsKey, Audience::Registration, "Broadcasting loginAs changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountLoginChanged(id, value.as<std::string>());
     }},
    {kHVXServiceDefaultsDisplayNameKey, Audience::Registration, "Broadcasting displayName changes",
     [](HVXDaemonListenerProtocol& proxy, const std::string& id, const Value& value) {
       proxy.accountDisplayNameChanged(id, value.as<std::string>());
     }},
};

// Entries without a string under the alias key are skipped, so the result can be shorter than the
// input. Order and duplicates are kept; missingFrom drops the duplicates later.
std::vector<std::string> aliasStringsOfEntries(const Value::Array& entries) {
  std::vector<std::string> strings;
  for (const Value& entry : entries) {
    if (std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey)) {
      strings.push_back(*alias);
    }
  }
  return strings;
}

// Gives the items of `from` that `other` lacks, once each, in order of first appearance and
// compared exactly. With from {a, b, a, c} and other {b} the result is {a, c}.
std::vector<std::string> missingFrom(const std::vector<std::string>& from, const std::vector<std::string>& other) {
  std::set<std::string> seen;
  std::vector<std::string> missing;
  for (const std::string& item : from) {
    // The insert runs after the search has found no match, and its `second` is true for the first
    // occurrence alone, which is what drops repeats.
    if (std::find(other.begin(), other.end(), item) == other.end() && seen.insert(item).second) missing.push_back(item);
  }
  return missing;
}

}  // namespace

// ---- the defaults write ----

void HVXDAccount::_writeAccountDefaultsForce(const ValueDictionary& defaults, bool force) {
  platform::assertMainQueue();
  // The set lives for one top-level write, so a later write can reach the same accounts again.
  std::set<std::string> reached;
  writeDefaultsReaching(defaults, force, reached);
}

// Merges the given keys into the account's info, tells clients, then hands the same change to the
// ad hoc accounts. Keys that the change doesn't name keep their stored values. `reached` carries
// the unique IDs already visited in this pass.
void HVXDAccount::writeDefaultsReaching(const ValueDictionary& defaults, bool force, std::set<std::string>& reached) {
  // Forcing overrides the init guard alone; an account that is being removed takes no write even
  // when forced.
  if ((duringInit_ && !force) || isBeingRemoved_) {
    QLLog(kAccountSyncLog, "%s returning because duringInit %d isBeingRemoved %d", "_writeAccountDefaults:force:",
          duringInit_, isBeingRemoved_);
    return;
  }
  // An ad hoc account that lists its primary (or itself) among its own ad hoc accounts would
  // otherwise take a removal, which always counts as a change, round for ever.
  if (!reached.insert(uniqueID_).second) return;
  // A write that changes nothing ends here: no event, no broadcast, no save, and nothing is passed
  // to the ad hoc accounts.
  if (!firstChangedAccountInfoKey(accountInfo_, defaults)) return;

  if (accountType() != kHVXAccountTypeLocal) {
    QLLog(kAccountLog, "%@ - write account defaults: %@  (has changes: %@)", smallDescription(), LoggedAccountInfo(Value(defaults)), "YES");
  }
  // Clients are told while accountInfo_ still holds the old values, so the events take their
  // values from `defaults`. Removal markers are still in it here, which is how a removal reaches
  // clients as null.
  _notifyListenersWithChanges(defaults);

  // Read before the removals: a removal copied from the primary account must not strip the ad
  // hoc account of the keys that make it one.
  const bool adHoc = isAdHocAccount();
  const std::string primaryService = primaryServiceName();
  const std::shared_ptr<::HVXDAccount> primary = adHoc ? primaryAccount() : nullptr;

  // A copy, because `defaults` must stay whole: the loop below iterates over it, and the ad hoc
  // accounts need its removal markers further down.
  ValueDictionary toStore = defaults;
  for (const auto& [name, value] : defaults) {
    if (!isAccountInfoRemovalMarker(value)) continue;
    // A marker is an instruction and must not be stored as a value. Given a marker for the display
    // name and a new alias list, toStore keeps just the aliases and accountInfo_ loses the display
    // name.
    toStore.erase(name);
    accountInfo_.erase(name);
  }
  if (adHoc) {
    // A change copied from the primary account never overwrites the ad hoc account's identity.
    toStore.set(key(kHVXServiceDefaultsServiceNameKey), Value(service_->identifier()));
    toStore.set(key(kHVXServiceDefaultsPrimaryServiceNameKey), Value(primaryService));
    toStore.set(key(kHVXServiceDefaultsPushTopicKey), Value(service_->pushTopic()));
    // Set after the removals, so a marker for this key cannot unlink the ad hoc account while its
    // primary can be found. Without a primary the key follows whatever the change carried.
    if (primary) toStore.set(key(kHVXServiceDefaultsPrimaryAccountKey), Value(primary->uniqueID()));
  }
  for (const auto& [name, value] : toStore) accountInfo_.set(name, value);

  scheduleAccountInfoBroadcast();

  // The ad hoc accounts get the original change, not toStore, so they see the removals and don't
  // receive the identity keys set above for this account.
  for (const auto& adHocAccount : adHocAccounts()) {
    if (auto concrete = std::dynamic_pointer_cast<HVXDAccount>(adHocAccount)) {
      // Sharing `reached` is what ends cycles among the concrete accounts. Another implementation
      // offers just the public entry, which has no parameter for the set.
      concrete->writeDefaultsReaching(defaults, force, reached);
    } else if (adHocAccount) {
      adHocAccount->_writeAccountDefaultsForce(defaults, force);
    }
  }
  // Comes after the in-memory changes of this account and its ad hoc accounts. Without a shared
  // controller no save is asked for.
  if (auto accounts = ::HVXDAccountController::sharedInstance()) accounts->delayedSaveSettings();
}

// Gathers several writes into one broadcast. The first write starts the delay and later ones don't
// push it back: with a delay of 2.0, writes at 0, 0.5 and 1.9 go out together at 2.0, since the
// info is read when the broadcast runs.
void HVXDAccount::scheduleAccountInfoBroadcast() {
  if (pendingAccountInfoBroadcast_) return;
  pendingAccountInfoBroadcast_ = true;
  platform::DelayedPerform::reschedule(shared_from_this(), kBroadcastAccountInfoChanged, kAccountInfoBroadcastDelay,
                                       [](HVXDAccount& account) { account._broadcastAccountInfoChanged(); });
}

void HVXDAccount::cleanupAccount() {
  platform::assertMainQueue();
  platform::DelayedPerform::cancel(this, kBroadcastAccountInfoChanged);
}

// ---- client events ----

void HVXDAccount::_notifyListenersWithChanges(const std::optional<ValueDictionary>& changes) {
  platform::assertMainQueue();
  if (!changes) return;
  // One context serves the whole pass, for every event and account.
  auto context = unboostedContext();
  // Events go out in table order, whatever the order of the changes, and changed keys without a
  // row send no event of their own.
  for (const KeyEvent& event : kKeyEvents) {
    const Value* value = changes->find(event.key);
    if (!value) continue;
    // Capturing by reference works because the block is run before the call returns; it must not
    // be kept for later.
    _broadcastAccountMessageBlock([&](const std::shared_ptr<::HVXDAccount>& account) {
      auto daemon = ::HVXDaemon::sharedInstance();
      if (!daemon || !account || !account->service()) return;
      // The topic comes from the account being visited, so an ad hoc account's event goes to the
      // clients of its own service under its own unique ID.
      const std::string& topic = account->service()->pushTopic();
      auto proxy = event.audience == Audience::Service
                       ? daemon->broadcasterForTopicMessageContext(topic, context)
                       : daemon->registrationBroadcasterForTopicMessageContext(topic, context);
      // Checked before logging, so the log line appears only when there is a proxy to send to.
      if (!proxy) return;
      QLLog(kAccountLog, "%s", event.logLine);
      event.send(*proxy, account->uniqueID(), *value);
    });
  }
}

void HVXDAccount::_broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<::HVXDAccount>&)>& block) {
  platform::assertMainQueue();
  if (!block) return;
  // Runs the block synchronously for this account and its ad hoc accounts; callers rely on that
  // when they capture locals by reference.
  for (const auto& account : accountAndAdHocAccounts()) block(account);
}

void HVXDAccount::_broadcastAccountInfoChanged() {
  platform::assertMainQueue();
  logDebug(kAccountLog, "Broadcasting account info changes %@", LoggedAccountInfo(Value(accountInfo_)));
  // When called directly, this run takes the place of a scheduled one, which would otherwise send
  // the same info again.
  platform::DelayedPerform::cancel(this, kBroadcastAccountInfoChanged);
  if (auto daemon = ::HVXDaemon::sharedInstance()) {
    if (auto proxy =
            daemon->broadcasterForTopicIgnoreServiceListenerMessageContext(service_->pushTopic(), true, unboostedContext())) {
      // Clients receive the setup info built at this moment, not the changes that led to the
      // broadcast.
      proxy->accountAccountInfoChanged(uniqueID_, accountSetupInfo());
    }
  }
  // Cleared even when there was no daemon or proxy to send through. If it stayed set,
  // scheduleAccountInfoBroadcast would turn down later requests.
  pendingAccountInfoBroadcast_ = false;
}

// ---- setters that write through the defaults ----

void HVXDAccount::setIsUserDisabled(bool disabled) {
  platform::assertMainQueue();
  if (disabled) QLLog(kAccountLog, "Account with uniqueID %@ was disabled by user", uniqueID_);
  // Enabling stores false under the key instead of removing it.
  writeAccountDefaults(ValueDictionary{{key(kHVXServiceDefaultsUserDisabled), Value(disabled)}});
}

// Accepts a name only if it is one of the account's own aliases. An absent or empty name is
// ignored here; clearing has its own method.
void HVXDAccount::setDisplayName(const std::optional<std::string>& name) {
  platform::assertMainQueue();
  if (!name || name->empty()) return;
  const std::optional<std::string> current = displayName();
  // A change of letter case alone counts as no change: with "Ann" stored, a request for "ANN" ends
  // here.
  if (current && hvx::asciiEqualIgnoringCase(*current, *name)) return;
  const std::vector<std::string> own = aliases();
  // Unlike the comparison above, this one is exact, so the name must be spelled as the alias is.
  if (std::find(own.begin(), own.end(), *name) == own.end()) {
    QLLog(kAccountLog, "Requested display name: %@ is not part of valid account aliases: %@, ignoring!",
          QLTruncatedLoggingStringForString(*name), QLLoggingStringForArray(own));
    return;
  }
  QLLog(kAccountLog, "Display name changed for account: %@    %@ => %@", smallDescription(),
        QLTruncatedLoggingStringForString(current.value_or("")), QLTruncatedLoggingStringForString(*name));
  writeAccountDefaults(ValueDictionary{{key(kHVXServiceDefaultsDisplayNameKey), Value(*name)}});
}

void HVXDAccount::clearDisplayName() {
  platform::assertMainQueue();
  const std::optional<std::string> current = displayName();
  if (!current) return;
  QLLog(kAccountLog, "Request to clear Display Name on Account, Removing Display name %@",
        QLTruncatedLoggingStringForString(*current));
  writeAccountDefaults(ValueDictionary{{key(kHVXServiceDefaultsDisplayNameKey), Value("")}});
}

// ---- updates from clients and the paired device ----

void HVXDAccount::_updateAccountWithAccountInfo(const ValueDictionary& accountInfo) {
  platform::assertMainQueue();
  // One set covers the whole spread of the update over primary and linked accounts.
  std::set<std::string> reached;
  updateWithAccountInfoReaching(accountInfo, reached);
}

// An ad hoc account that is not Local hands the update to its primary. Other accounts filter the
// keys, bring the registered aliases in line, write the rest and pass it to their linked accounts.
void HVXDAccount::updateWithAccountInfoReaching(const ValueDictionary& accountInfo, std::set<std::string>& reached) {
  // Services that list each other as linked would otherwise pass the update round for ever.
  if (!reached.insert(uniqueID_).second) return;
  QLLog(kAccountLog, "%@ - update account with defaults: %@", smallDescription(), LoggedAccountInfo(Value(accountInfo)));
  if (isAdHocAccount() && accountType() != kHVXAccountTypeLocal) {
    // The primary account takes the update; its write reaches this account again.
    std::shared_ptr<::HVXDAccount> primary = primaryAccount();
    if (auto concrete = std::dynamic_pointer_cast<HVXDAccount>(primary)) {
      concrete->updateWithAccountInfoReaching(accountInfo, reached);
    } else if (primary && reached.insert(primary->uniqueID()).second) {
      // This entry takes no set, so the primary is marked before the call; one that was already
      // reached is not called again.
      primary->_updateAccountWithAccountInfo(accountInfo);
    }
    // The ad hoc account applies nothing itself, so without a primary the update has no effect.
    return;
  }

  std::vector<std::string> refused;
  // The alias step, the write and the linked accounts below all work from this filtered copy; the
  // refused names serve the log line alone.
  const ValueDictionary allowed = keysOutsideUpdateMayChange(accountInfo, &refused);
  if (!refused.empty()) {
    QLLog(kAccountUpdateLog, "Ignoring keys an update may not change: %@", refused);
  }
  applyAliasDifference(allowed);
  // The write needs a set of its own: `reached` already holds this account's ID, and with it
  // writeDefaultsReaching would return at once without storing anything.
  std::set<std::string> writeReached;
  writeDefaultsReaching(allowed, false, writeReached);

  AccountList linked = linkedAccounts();
  if (linked.empty()) return;
  // One dictionary is reused for the linked accounts. Both service keys are overwritten in each
  // round, so nothing of the previous account's service carries over.
  ValueDictionary forLinked = allowed;
  for (const auto& account : linked) {
    if (!account || !account->service()) continue;
    QLLog(kAccountLog, "Calling out to linked account: %@", account->uniqueID());
    // A linked account lives on another service; with the sender's name and topic left in, the
    // update would describe the wrong one.
    forLinked.set(key(kHVXServiceDefaultsServiceNameKey), Value(account->service()->identifier()));
    forLinked.set(key(kHVXServiceDefaultsPushTopicKey), Value(account->service()->pushTopic()));
    if (auto concrete = std::dynamic_pointer_cast<HVXDAccount>(account)) {
      concrete->updateWithAccountInfoReaching(forLinked, reached);
    } else if (reached.insert(account->uniqueID()).second) {
      account->_updateAccountWithAccountInfo(forLinked);
    }
  }
}

// Turns a full alias list into removals and additions on the registration side. A missing or
// non-array value means no statement about aliases and changes nothing, whereas an empty array
// asks for the removal of every current alias.
void HVXDAccount::applyAliasDifference(const ValueDictionary& accountInfo) {
  const Value* value = accountInfo.find(kHVXServiceDefaultsAliasesKey);
  const Value::Array* entries = value ? value->arrayValue() : nullptr;
  if (!entries) return;
  std::vector<std::string> current;
  // The comparison is with the registration's candidate e-mails, not the aliases in accountInfo_.
  // Without registration info the current list is empty and every wanted alias counts as new.
  if (registrationInfo_ && registrationInfo_->candidateEmails()) current = *registrationInfo_->candidateEmails();
  const std::vector<std::string> wanted = aliasStringsOfEntries(*entries);
  // With current {a, b} and wanted {b, c}, a is removed, c is added and b is left alone.
  const std::vector<std::string> toRemove = missingFrom(current, wanted);
  const std::vector<std::string> toAdd = missingFrom(wanted, current);
  QLLog(kAccountUpdateLog, "Current   aliases: %@", QLLoggingStringForArray(current));
  QLLog(kAccountUpdateLog, "Aliases to remove: %@", QLLoggingStringForArray(toRemove));
  QLLog(kAccountUpdateLog, "Aliases to    add: %@", QLLoggingStringForArray(toAdd));
  if (auto side = AccountRegistrationSide::sharedInstance()) {
    // Removals are handed over before additions, and both calls are made even when their list is
    // empty.
    side->removeAliases(shared_from_this(), toRemove);
    side->addAliases(shared_from_this(), toAdd);
  }
}

}  // namespace hvx::accounts
