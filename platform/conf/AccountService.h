#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/conf/AccountServiceAccount.h"
#include "platform/conf/AccountServiceStore.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// Our stand-in for the operating system's account service: the accounts it holds (the device's
// primary cloud account among them) and whether it can be reached at all. Read from
// conf/account-service.plist (docs/formats.md) when the shared instance is made; tests and the
// control commands change it in memory, and nothing is written back. Any thread (one mutex).
//
// Callers reach it as an optional component (registerAccountServiceComponents): the store class
// kStoreClassName of kLibraryName and the account-type constant kVexloAccountTypeSymbol.
class AccountService {
 public:
  static constexpr std::string_view kLibraryName = "AccountService";
  static constexpr std::string_view kStoreClassName = "AccountServiceStore";
  static constexpr std::string_view kVexloAccountTypeSymbol = "ACAccountTypeIdentifierVexloAccount";
  // The identifier of the maker's account type, the type of the primary cloud account.
  static constexpr std::string_view kVexloAccountTypeIdentifier = "com.vexlo.account-type.vexlo-account";
  // The identity account's type: the account that carries the identity service's credential.
  static constexpr std::string_view kHalvixAccountTypeIdentifier = "com.vexlo.account-type.halvix";

  struct State {
    bool reachable = true;
    std::vector<AccountServiceAccount> accounts;

    bool operator==(const State&) const = default;
    hvx::ValueDictionary toDictionary() const;
  };

  // The process's service, from the instance table (hvx::Instances; a test installs its own);
  // null without a factory. Any thread.
  static std::shared_ptr<AccountService> sharedInstance();
  // The program's factory (platform::installPlatformFactories): the service read from
  // defaultPath(), empty (with a warning) when the file is refused.
  static std::shared_ptr<AccountService> fromConfiguration();
  static std::filesystem::path defaultPath();

  // The state a file holds. Missing: reachable, no accounts. A file that is refused (unreadable,
  // not a dictionary, a value of the wrong kind) gives the same, with `reason` set (may be null).
  static State readFile(const std::filesystem::path& path, std::string* reason = nullptr);

  AccountService();  // reachable, no accounts
  explicit AccountService(State state);

  State state() const;
  void setState(State state);

  // The three states the tests and the control commands drive. signIn: reachable, and
  // `username` is the one primary account of the maker's type (other accounts of that type
  // stay, no longer primary). signOut: reachable, no account of the maker's type. True when the
  // state changed.
  bool signIn(const std::string& username);
  bool signOut();
  bool setReachable(bool reachable);

  // The account host's changes (hvxctl account-host). An account is named by its type and user
  // name (exactly). addAccount: false when that account exists. modifyAccount: replaces it, and
  // gives it as it was (none when absent). removeAccount: removes it and gives it (none when
  // absent). A primary account added or modified makes the other accounts of its type not
  // primary. Each makes the service reachable.
  bool addAccount(AccountServiceAccount account);
  std::optional<AccountServiceAccount> modifyAccount(AccountServiceAccount account);
  std::optional<AccountServiceAccount> removeAccount(const std::string& typeIdentifier, const std::string& username);

  // A store over the accounts now; null while the service cannot be reached.
  std::shared_ptr<const AccountServiceStore> makeStore() const;

 private:
  // The account of that type and user name; null when absent. mutex_ held.
  AccountServiceAccount* findLocked(const std::string& typeIdentifier, const std::string& username);
  // Only `keep` stays primary among the accounts of its type. mutex_ held.
  void makeOnlyPrimaryLocked(const AccountServiceAccount& keep);

  mutable std::mutex mutex_;
  State state_;
};

}  // namespace platform
