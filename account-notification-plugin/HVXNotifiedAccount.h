#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/SensitiveString.h"
#include "platform/value/Value.h"

// The account types the plug-in reacts to: the maker's type, the device's primary cloud account
// (the account service's own identifier), and the identity account holding the credential of
// the identity service.
inline constexpr const char* ACAccountTypeIdentifierVexloAccount = "com.vexlo.account-type.vexlo-account";
inline constexpr const char* ACAccountTypeIdentifierHalvix = "com.vexlo.account-type.halvix";

// The keys of an identity account's properties: its account info (a dictionary) and its
// account status (a number).
inline constexpr const char* HVXAuthenticationDictionaryKeyAccountInfo = "HVXAuthenticationAccountInfo";
inline constexpr const char* HVXAuthenticationDictionaryKeyStatus = "HVXAuthenticationStatus";

// The change of an account the host reports.
enum class HVXAccountChangeType : int32_t { added = 1, modified = 2, deleted = 3, saveFailed = 4 };

// Its name in log lines ("Unknown" for any other value).
const char* HVXAccountChangeTypeName(int32_t changeType);

// What the plug-in reads of an account: a copy the host makes at the change.
struct HVXNotifiedAccount {
  std::string typeIdentifier;
  std::string username;
  std::optional<bool> primaryAccount;  // the "primaryAccount" property
  std::optional<hvx::SensitiveString> token;
  std::optional<hvx::SensitiveString> password;
  hvx::Value accountInfo;  // the property under HVXAuthenticationDictionaryKeyAccountInfo
  hvx::Value status;       // the property under HVXAuthenticationDictionaryKeyStatus
};

// What the plug-in reads of the host's account store.
class HVXNotifiedAccountStore {
 public:
  virtual ~HVXNotifiedAccountStore() = default;
  // Whether the store knows the account type.
  virtual bool hasAccountType(const std::string& typeIdentifier) const = 0;
  // Its accounts of the type, in the store's order.
  virtual std::vector<HVXNotifiedAccount> accountsWithType(const std::string& typeIdentifier) const = 0;
};
