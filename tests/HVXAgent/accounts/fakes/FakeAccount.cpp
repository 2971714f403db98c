/*
 * Implements the account operations that take more than returning a field. Answers are built from
 * the public value fields at each call, so a test's change to a field shows in the next call, and
 * the setters write back into accountInfoValue. Methods that hand out the account itself use
 * shared_from_this, so the object must already be owned by a shared_ptr when they run.
 */
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"

#include <algorithm>

namespace hvx::testing {

std::vector<std::string> FakeAccount::aliasStrings() const {
  std::vector<std::string> aliases;
  for (const auto& uri : urisValue) {
    // Only the first colon splits: "mailto:a:b" gives "a:b", and a URI without a colon is kept
    // whole.
    auto colon = uri.find(':');
    aliases.push_back(colon == std::string::npos ? uri : uri.substr(colon + 1));
  }
  return aliases;
}

std::optional<std::string> FakeAccount::primaryAccountUniqueID() const {
  if (!primaryAccountValue) return std::nullopt;
  return primaryAccountValue->uniqueID();
}

std::vector<std::shared_ptr<HVXDAccount>> FakeAccount::accountAndAdHocAccounts() const {
  std::vector<std::shared_ptr<HVXDAccount>> accounts{std::const_pointer_cast<FakeAccount>(shared_from_this())};
  accounts.insert(accounts.end(), adHocAccountsValue.begin(), adHocAccountsValue.end());
  return accounts;
}

std::string FakeAccount::smallDescription() const {
  return "<:" + loginIDValue.value_or("") + "::" + uniqueIDValue + ":" + (isRegistered() ? "YES" : "NO") + ">";
}

ValueDictionary FakeAccount::accountSetupInfo() const {
  ValueDictionary info = accountInfoValue;
  info.set("UniqueID", Value(uniqueIDValue));
  return info;
}

void FakeAccount::setObjectForKey(const std::optional<Value>& object, const std::optional<std::string>& key) {
  if (!object || !key) return;
  accountInfoValue.set(*key, *object);
}

bool FakeAccount::hasAliasURI(const std::optional<std::string>& uri) const {
  return uri && std::find(urisValue.begin(), urisValue.end(), *uri) != urisValue.end();
}

void FakeAccount::_broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<HVXDAccount>&)>& block) {
  if (!block) return;
  block(shared_from_this());
  // The block must not add or remove ad hoc accounts, since that would invalidate this loop's
  // iterators.
  for (const auto& adHocAccount : adHocAccountsValue) block(adHocAccount);
}

void FakeAccount::setupAccountWithCompletionBlock(
    UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)> completion) {
  calls.push_back("setupAccountWithCompletionBlock");
  if (completion) completion(shared_from_this());
}

void FakeAccount::_updateAccountWithAccountInfo(const ValueDictionary& accountInfo) {
  calls.push_back("_updateAccountWithAccountInfo");
  accountInfoValue = accountInfo;
}

void FakeAccount::_writeAccountDefaultsForce(const ValueDictionary& defaults, bool) {
  calls.push_back("_writeAccountDefaultsForce");
  // Merges key by key, so keys absent from the defaults stay, while _updateAccountWithAccountInfo
  // replaces the whole dictionary. The force flag has no effect.
  for (size_t i = 0; i < defaults.size(); ++i) accountInfoValue.set(defaults.entryAt(i).first, defaults.entryAt(i).second);
}

}  // namespace hvx::testing
