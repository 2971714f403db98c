#pragma once

#include <filesystem>
#include <fstream>

#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"

// The daemon root of an end-to-end case: both servers' addresses and (prepareStoredAccountRoot)
// a stored Vexlo ID account whose token the root's password manager holds. The entitlement
// policy is the case's own (ClientEntitlements.h).
namespace hvx::e2e {

// A root that knows both servers and holds no account yet.
inline bool prepareServerRoot(const std::filesystem::path& root, const hvx::test::DirectoryServerProcess& directory,
                              const hvx::test::PushServerProcess& pushes) {
  if (!directory.writeRootConfiguration(root) || !pushes.writeRootConfiguration(root)) return false;
  hvx::test::writeShortRegistrationDelays(root);
  // No account service to answer: the Nimbro-account repair leaves the account alone while it
  // registers (a service that says no one is signed in would sign it out).
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  // The daemon runs on the host: its virtual interfaces are packet pipes, so that it adds no
  // interface to the host's namespace.
  std::ofstream(root / "conf" / "virtual-interface.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PacketPipe</key><true/></dict></plist>";
  // NAT64 prefixes come from the scripted provider: a global link asks no resolver.
  std::ofstream(root / "conf" / "network.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NAT64PrefixDiscovery</key>"
         "<string>scripted</string></dict></plist>";
  return true;
}

inline bool prepareStoredAccountRoot(const std::filesystem::path& root, const hvx::test::DirectoryServerProcess& directory,
                                     const hvx::test::PushServerProcess& pushes,
                                     const hvx::test::StoredVexloAccount& stored,
                                     const hvx::test::DirectoryServerProcess::Account& account) {
  if (!prepareServerRoot(root, directory, pushes)) return false;
  hvx::test::writeStoredAccount(root, stored, account.profileID);
  return hvx::test::storeAccountToken(root, stored.login, account);
}

}  // namespace hvx::e2e
