/*
 * Filters an accountInfo update from outside down to the keys on a fixed allow-list. A new account
 * info key is therefore refused until it is added to the list.
 */
#include "HVXAgent/accounts/AccountInfoUpdateKeys.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/foundation/HVXServiceDefaultsKeys.h"

namespace hvx::accounts {

namespace {

constexpr std::array<std::string_view, 8> kKeysOutsideUpdatesMayChange = {
    kHVXServiceDefaultsLoginAsKey,         kHVXServiceDefaultsDisplayNameKey,
    kHVXServiceDefaultsAliasesKey,         kHVXServiceDefaultsVettedAliasesKey,
    kHVXServiceDefaultsAuthorizationIDKey, kHVXServiceDefaultsSelfHandleKey,
    kHVXServiceDefaultsProfileKey,         kHVXServiceDefaultsUserDisabled,
};

}  // namespace

bool outsideUpdateMayChangeKey(std::string_view key) {
  return std::find(kKeysOutsideUpdatesMayChange.begin(), kKeysOutsideUpdatesMayChange.end(), key) !=
         kKeysOutsideUpdatesMayChange.end();
}

hvx::ValueDictionary keysOutsideUpdateMayChange(const hvx::ValueDictionary& update, std::vector<std::string>* refused) {
  hvx::ValueDictionary allowed;
  for (const auto& [key, value] : update) {
    if (outsideUpdateMayChangeKey(key)) {
      // Only the key is checked. The value passes through as it came, whatever its kind, so
      // callers still have to deal with unexpected values.
      allowed.set(key, value);
    } else if (refused) {
      // Appends without clearing, so one vector can gather the refused keys of several updates.
      refused->push_back(key);
    }
  }
  return allowed;
}

}  // namespace hvx::accounts
