#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/conf/AccountServiceAccount.h"

namespace hvxctl {

// One change of `hvxctl account-host`, as a line of its standard input:
//   add|modify|delete|save-failed type=TYPE user=NAME [primary=true|false] [token=TOKEN]
//     [password=PASSWORD] [info={KEY=VALUE,...}] [status=N]
// TYPE is "vexlo-account" (the maker's type), "halvix" (the identity account) or any account
// type identifier. Words are separated by spaces; a value holds none. A delete needs only the
// type and the user name.
struct AccountHostChange {
  int32_t changeType = 0;  // 1 added, 2 modified, 3 deleted, 4 save failed
  std::string verb;
  platform::AccountServiceAccount account;
};

// The change a line asks for; absent with the reason in `error` for a line it cannot use.
std::optional<AccountHostChange> parseAccountHostLine(const std::string& line, std::string* error);

}  // namespace hvxctl
