#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/log/SensitiveString.h"
#include "platform/value/Value.h"

namespace platform {

// One account held by the account service: its account type's identifier, its user name,
// whether it is the device's primary account of that type (the "primaryAccount" property), its
// credential and, for the identity account, the account info and status it carries under the
// two authentication property keys (absent: null).
struct AccountServiceAccount {
  std::string typeIdentifier;
  std::string username;
  bool primaryAccount = false;
  // Initialised here, so that a brace list naming the first three fields stays complete.
  std::optional<hvx::SensitiveString> token{};
  std::optional<hvx::SensitiveString> password{};
  hvx::Value accountInfo{};
  hvx::Value status{};

  // An account without credential or properties.
  static AccountServiceAccount named(std::string typeIdentifier, std::string username, bool primaryAccount) {
    AccountServiceAccount account;
    account.typeIdentifier = std::move(typeIdentifier);
    account.username = std::move(username);
    account.primaryAccount = primaryAccount;
    return account;
  }

  bool operator==(const AccountServiceAccount&) const = default;
};

}  // namespace platform
