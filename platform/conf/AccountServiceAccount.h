#pragma once

#include <string>

namespace platform {

// One account held by the account service: its account type's identifier, its user name and
// whether it is the device's primary account of that type (the "primaryAccount" property).
struct AccountServiceAccount {
  std::string typeIdentifier;
  std::string username;
  bool primaryAccount = false;

  bool operator==(const AccountServiceAccount&) const = default;
};

}  // namespace platform
