#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/DirectoryServerProcess.h"

// A daemon root holding one stored, enabled Vexlo ID account made at hvx-directoryd, as a
// sign-in would have left it: the account in the service's preferences and its token in the
// root's password manager. For process tests of a real halvixd.
namespace hvx::test {

struct StoredVexloAccount {
  std::string service;
  std::string uniqueID;
  std::string login;
  // Stored as validated aliases (status 3), as an account in use has its handles.
  std::vector<std::string> aliases = {};
};

// The registration center's coalescing delays (3 s before an authentication or a register
// request, 2 s between dequeue passes, 6 s before a deregistration) cut to a twentieth on
// `root`: what a case shows does not hang on their length, and each registration waited
// about 8 s on them. The override's file, owner-only as a trusted override must be.
inline constexpr double kTestRegistrationCoalescingDelayScale = 0.05;
inline void writeShortRegistrationDelays(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / "com.vexlo.registration.plist";
  if (std::filesystem::exists(file)) return;  // a case's own overrides stay as they are
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>RegistrationCoalescingDelayScale</key><real>" << kTestRegistrationCoalescingDelayScale
                      << "</real></dict></plist>";
  ::chmod(file.c_str(), 0600);
}

// The account, enabled, with its profile ID, in the service's account preferences of `root`,
// and the registration's coalescing delays shortened (writeShortRegistrationDelays).
inline void writeStoredAccount(const std::filesystem::path& root, const StoredVexloAccount& stored,
                               const std::string& profileID) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / ("com.vexlo.hvx.service." + stored.service + ".plist");
  std::ofstream out(file);
  out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      << "<key>Accounts</key><dict><key>" << stored.uniqueID << "</key><dict>"
      << "<key>AccountType</key><integer>1</integer>"
      << "<key>LoginAs</key><string>" << stored.login << "</string>"
      << "<key>AuthorizationID</key><string>" << profileID << "</string>";
  if (!stored.aliases.empty()) {
    out << "<key>Aliases</key><array>";
    for (const std::string& alias : stored.aliases) {
      out << "<dict><key>Alias</key><string>" << alias << "</string><key>AliasStatus</key><integer>3</integer></dict>";
    }
    out << "</array>";
  }
  out << "</dict></dict>"
      << "<key>EnabledAccounts</key><array><string>" << stored.uniqueID << "</string></array>"
      << "</dict></plist>";
  out.close();
  ::chmod(file.c_str(), 0600);
  writeShortRegistrationDelays(root);
}

// Runs `use` with the root's credential store installed (opened as the daemon opens it) on a
// test engine of its own; false when the store does not open.
template <typename Use>
bool withRootCredentialStore(const std::filesystem::path& root, Use use) {
  platform::TestEngine engine;
  std::string error;
  auto store =
      platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>(), &error);
  if (!store) return false;
  platform::SharedCredentialStore::install(store);
  use();
  platform::SharedCredentialStore::install(nullptr);
  return true;
}

// The account's token in the root's password manager, under the registration service type of
// the account's service ("Qalmo" for the messaging service, "Pellux" for "com.vexlo.qvt").
inline bool storeAccountToken(const std::filesystem::path& root, const std::string& login,
                              const DirectoryServerProcess::Account& account,
                              const std::string& serviceType = "Qalmo") {
  bool stored = false;
  return withRootCredentialStore(root, [&] {
           PXPasswordManager passwords(5);
           stored = passwords
                        .blockingSetAuthToken(account.profileID, login, serviceType,
                                              hvx::SensitiveString(account.authToken), account.selfHandle, int64_t{0})
                        .success;
         }) &&
         stored;
}

// How many requests hvx-directoryd has seen under `key` ("id-register", ...).
inline size_t directoryRequestsWithKey(const DirectoryServerProcess& directory, const std::string& key) {
  size_t n = 0;
  for (const hvx::Value& request : directory.requests()) n += request.get<std::string>("key") == key;
  return n;
}

}  // namespace hvx::test
