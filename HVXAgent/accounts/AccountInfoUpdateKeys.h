#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace hvx::accounts {

// Which accountInfo keys an update from outside the account (a client request, a sign-in, the
// paired device's account sync) may change: the login, the display name, the aliases and vetted
// aliases, the authorization ID, the self handle, the profile and the user-disabled mark. The
// account's identity (type, service, push topic, primary account), its registration state and
// its server are the daemon's own and are never taken from outside. Pure; any thread.
bool outsideUpdateMayChangeKey(std::string_view key);

// The entries of `update` that outsideUpdateMayChangeKey allows, in their order; the keys left
// out are appended to `refused` when given.
hvx::ValueDictionary keysOutsideUpdateMayChange(const hvx::ValueDictionary& update,
                                                std::vector<std::string>* refused = nullptr);

}  // namespace hvx::accounts
