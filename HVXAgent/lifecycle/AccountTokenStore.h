#pragma once

#include <string>

class HVXDAccount;

namespace hvx::lifecycle {

// The account token in the credential store: service HVXServiceKey, account the canonical form
// of the account's login. Storing and removing use the same item, so a token stored after a
// successful authentication is the one a failed authentication removes. Main queue.
std::string accountTokenKeychainAccount(const ::HVXDAccount& account);
bool storeAccountToken(const ::HVXDAccount& account, const std::string& token);
bool removeAccountToken(const ::HVXDAccount& account);

}  // namespace hvx::lifecycle
