/*
 * Keeps a list of accounts and a reachable flag in memory, filled at the start from a property
 * list and changed through calls that each hold one mutex for their whole length. Sign-in,
 * sign-out and the add, modify and remove calls also make the service reachable; setReachable and
 * setState can make it unreachable. A primary account being set demotes the others of its type.
 * Readers get a copy of the state or a store made from the current accounts, and changes are not
 * written back to the file.
 */
#include "platform/conf/AccountService.h"

#include <utility>

#include "platform/files/PropertyListFile.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

constexpr const char* kReachableKey = "reachable";
constexpr const char* kAccountsKey = "accounts";
constexpr const char* kAccountTypeKey = "accountType";
constexpr const char* kUsernameKey = "username";
constexpr const char* kPrimaryAccountKey = "primaryAccount";

// The state a dictionary holds; false with `reason` when a value has the wrong kind.
bool stateFromDictionary(const hvx::ValueDictionary& dictionary, AccountService::State& state, std::string& reason) {
  const hvx::Value top(dictionary);
  // The key is looked up first to tell an absent value, which keeps the default of true, from one
  // of the wrong kind, which refuses the whole dictionary.
  if (dictionary.find(kReachableKey)) {
    std::optional<bool> reachable = top.get<bool>(kReachableKey);
    if (!reachable) {
      reason = "\"reachable\" is not a boolean";
      return false;
    }
    state.reachable = *reachable;
  }
  const hvx::Value* accounts = dictionary.find(kAccountsKey);
  // A dictionary without accounts is valid and gives an empty list.
  if (!accounts) return true;
  if (!accounts->arrayValue()) {
    reason = "\"accounts\" is not an array";
    return false;
  }
  for (const hvx::Value& entry : *accounts->arrayValue()) {
    std::optional<std::string> type = entry.get<std::string>(kAccountTypeKey);
    std::optional<std::string> username = entry.get<std::string>(kUsernameKey);
    if (!type || !username) {
      reason = "an account lacks its \"accountType\" or \"username\" string";
      return false;
    }
    AccountServiceAccount account;
    account.typeIdentifier = *type;
    account.username = *username;
    // An absent flag leaves the account not primary; a present one must be a boolean.
    if (entry.dictionaryValue() && entry.dictionaryValue()->find(kPrimaryAccountKey)) {
      std::optional<bool> primary = entry.get<bool>(kPrimaryAccountKey);
      if (!primary) {
        reason = "an account's \"primaryAccount\" is not a boolean";
        return false;
      }
      account.primaryAccount = *primary;
    }
    state.accounts.push_back(std::move(account));
  }
  return true;
}

}  // namespace

// Writes just the type, user name and primary flag. Token, password, account info and status are
// left out, so they do not show up where this dictionary is printed. The keys are those the file
// reader accepts.
hvx::ValueDictionary AccountService::State::toDictionary() const {
  hvx::Value::Array list;
  for (const AccountServiceAccount& account : accounts) {
    hvx::ValueDictionary entry;
    entry.set(kAccountTypeKey, hvx::Value(account.typeIdentifier));
    entry.set(kUsernameKey, hvx::Value(account.username));
    entry.set(kPrimaryAccountKey, hvx::Value(account.primaryAccount));
    list.emplace_back(std::move(entry));
  }
  hvx::ValueDictionary dictionary;
  dictionary.set(kReachableKey, hvx::Value(reachable));
  dictionary.set(kAccountsKey, hvx::Value(std::move(list)));
  return dictionary;
}

std::shared_ptr<AccountService> AccountService::sharedInstance() { return hvx::Instances::sharedInstance<AccountService>(); }

std::shared_ptr<AccountService> AccountService::fromConfiguration() {
  std::string reason;
  State state = readFile(defaultPath(), &reason);
  // A non-empty reason is the sign of a refused file; a missing file leaves it empty and logs
  // nothing.
  if (!reason.empty()) QLWarn("Ignoring %@: %@", defaultPath().string(), reason);
  return std::make_shared<AccountService>(std::move(state));
}

std::filesystem::path AccountService::defaultPath() { return RootDirectory::conf() / "account-service.plist"; }

AccountService::State AccountService::readFile(const std::filesystem::path& path, std::string* reason) {
  PropertyListFile::Result file = PropertyListFile::read(path);
  if (file.status == PropertyListFile::Status::missing) return {};
  // Starts as the reader's own reason and is replaced by stateFromDictionary when the file loaded
  // but its contents were refused.
  std::string why = file.reason;
  State state;
  if (file.status == PropertyListFile::Status::loaded && stateFromDictionary(file.dictionary, state, why)) return state;
  if (reason) *reason = why;
  // Returns a fresh state, not the local one, which may already hold the accounts that were read
  // before the bad entry.
  return {};
}

AccountService::AccountService() = default;

AccountService::AccountService(State state) : state_(std::move(state)) {}

AccountService::State AccountService::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void AccountService::setState(State state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(state);
}

// With A primary and B not, both of the maker's type, signing in B leaves A not primary and B
// primary and returns true; the same call again changes nothing and returns false. A user name not
// in the list is appended as primary.
bool AccountService::signIn(const std::string& username) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full copy is compared at the end, so a change of the reachable flag alone also counts as a
  // change.
  const State before = state_;
  state_.reachable = true;
  bool found = false;
  for (AccountServiceAccount& account : state_.accounts) {
    if (account.typeIdentifier != kVexloAccountTypeIdentifier) continue;
    // The list may hold the same user name twice, as reading a file does not check for it; testing
    // found first makes only the first match primary.
    account.primaryAccount = !found && account.username == username;
    found = found || account.primaryAccount;
  }
  if (!found) state_.accounts.push_back(AccountServiceAccount::named(std::string(kVexloAccountTypeIdentifier), username, true));
  return !(state_ == before);
}

bool AccountService::signOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  const State before = state_;
  state_.reachable = true;
  // Removes each account of the maker's type, primary or not; other types stay.
  std::erase_if(state_.accounts,
                [](const AccountServiceAccount& account) { return account.typeIdentifier == kVexloAccountTypeIdentifier; });
  return !(state_ == before);
}

bool AccountService::setReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool changed = state_.reachable != reachable;
  state_.reachable = reachable;
  return changed;
}

// The pointer goes into the vector itself: use it only while the mutex is held and before anything
// is added or erased.
AccountServiceAccount* AccountService::findLocked(const std::string& typeIdentifier, const std::string& username) {
  for (AccountServiceAccount& account : state_.accounts) {
    if (account.typeIdentifier == typeIdentifier && account.username == username) return &account;
  }
  return nullptr;
}

// Does nothing when the given account is not primary, so a type may end up with no primary at all.
// The account may already be in the list; the user name comparison keeps it from demoting itself.
void AccountService::makeOnlyPrimaryLocked(const AccountServiceAccount& keep) {
  if (!keep.primaryAccount) return;
  for (AccountServiceAccount& account : state_.accounts) {
    if (account.typeIdentifier == keep.typeIdentifier && account.username != keep.username) {
      account.primaryAccount = false;
    }
  }
}

bool AccountService::addAccount(AccountServiceAccount account) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the lookup, so the service becomes reachable even when the account exists and the
  // call returns false.
  state_.reachable = true;
  if (findLocked(account.typeIdentifier, account.username)) return false;
  // Must come before the push, which moves the account away.
  makeOnlyPrimaryLocked(account);
  state_.accounts.push_back(std::move(account));
  return true;
}

std::optional<AccountServiceAccount> AccountService::modifyAccount(AccountServiceAccount account) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.reachable = true;
  AccountServiceAccount* stored = findLocked(account.typeIdentifier, account.username);
  if (!stored) return std::nullopt;
  // The old value is moved out before its slot is overwritten, so it can be returned without a
  // copy.
  AccountServiceAccount before = std::move(*stored);
  *stored = std::move(account);
  // Uses the stored element because the parameter has been moved from by now.
  makeOnlyPrimaryLocked(*stored);
  return before;
}

std::optional<AccountServiceAccount> AccountService::removeAccount(const std::string& typeIdentifier,
                                                                   const std::string& username) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.reachable = true;
  AccountServiceAccount* stored = findLocked(typeIdentifier, username);
  if (!stored) return std::nullopt;
  // Moved out first, since the erase destroys or overwrites this slot.
  AccountServiceAccount removed = std::move(*stored);
  // Turns the element pointer into an index for the iterator: for the third account the difference
  // is 2, and begin() + 2 is erased.
  state_.accounts.erase(state_.accounts.begin() + (stored - state_.accounts.data()));
  return removed;
}

std::shared_ptr<const AccountServiceStore> AccountService::makeStore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null stands for an unreachable service; a reachable one without accounts still gives a store.
  if (!state_.reachable) return nullptr;
  return std::make_shared<const AccountServiceStore>(state_.accounts);
}

}  // namespace platform
