// hvxctl account-host runs the real account-notification plug-in beside a real halvixd with
// hvx-directoryd and hvx-pushd: the primary cloud account of a login made at the server and then
// its identity account (with the token the server issued) sign the daemon's Nimbro-based
// services in once, and their accounts register at the server; deleting the primary account
// signs them out. An identity account that is there first signs in at once when a primary
// account of the same user name in another letter case is added.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/PipedChildProcess.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::ChildProcess;
using hvx::test::HalvixdDaemon;

constexpr const char* kAccountHostLogin = "someone@example.com";
constexpr const char* kAccountHostSignIn = "nimbroSignInWithUserName";
constexpr const char* kAccountHostSignOut = "nimbroSignOut";

const std::vector<std::string>& accountHostNimbroServices() {
  static const std::vector<std::string> services{
      "com.vexlo.torvik",
      "com.vexlo.qvt",
      "com.vexlo.private.kq",
      "com.vexlo.private.ferrix.multiplex1",
      "com.vexlo.private.ferrix.nimbropairing",
      "com.vexlo.private.ferrix.screensharing",
      "com.vexlo.private.ferrix.tamrix",
      "com.vexlo.private.ferrix.stridemates.nimbro",
  };
  return services;
}

// hvxctl (the plug-in's host) holds the sign-in entitlement and may see every Nimbro-based
// service's accounts.
void accountHostPolicy(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical(HVX_HVXCTL).string()
       << "</key><dict><key>*</key><dict><key>com.vexlo.private.hvx.registration</key><array>";
  for (const std::string& service : accountHostNimbroServices()) file << "<string>" << service << "</string>";
  file << "</array><key>com.vexlo.private.hvx.nimbro-sign-in</key><true/></dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// `hvxctl account-host` reading its lines from a pipe the test writes to.
class AccountHostChild {
 public:
  explicit AccountHostChild(const fs::path& root)
      : host_(root / "account-host.fifo",
              {HVX_HVXCTL, "--root", root.string(), "account-host", "--plugins", HVX_ACCOUNT_PLUGIN_DIR}) {}

  bool ready() { return host_.started() && host_.process().waitForLine("ready 1"); }

  // Sends one change and waits until the host says it is done with it.
  bool change(const std::string& line) {
    ++lines_;
    return host_.writeLine(line) && !host_.waitForLineStartingWith("done " + std::to_string(lines_) + " ").empty();
  }

  // Ends its input: the exit code.
  int finish() { return host_.finish(); }
  ChildProcess& process() { return host_.process(); }

 private:
  hvx::e2e::PipedChildProcess host_;
  int lines_ = 0;
};

struct AccountHostServers {
  hvx::test::DirectoryServerProcess directory{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes{HVX_PUSHD};
  std::optional<hvx::test::DirectoryServerProcess::Account> account;
  hvx::test::TemporaryDirectory scratch{"hvx-e2e-account-host"};

  bool start() {
    if (!directory.start() || !pushes.start() || scratch.path().empty()) return false;
    account = directory.addAccount(kAccountHostLogin, "secret-canary-73");
    if (!account) return false;
    accountHostPolicy(scratch.path());
    return hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes);
  }
  std::string identityLine(const std::string& verb, const std::string& user) const {
    return verb + " type=halvix user=" + user + " token=" + account->authToken + " info={AuthorizationID=" +
           account->profileID + ",SelfHandle=" + account->selfHandle + "} status=0";
  }
};

// How many Nimbro-based services show an account logged in as the login, through hvxctl setup.
size_t accountHostSignedInServices(HalvixdDaemon& daemon) {
  std::vector<std::string> arguments{"setup"};
  arguments.insert(arguments.end(), accountHostNimbroServices().begin(), accountHostNimbroServices().end());
  const std::string output = daemon.hvxctl(arguments).output;
  const std::string entry = std::string("\"LoginAs\": \"") + kAccountHostLogin + "\"";
  size_t count = 0;
  for (size_t at = output.find(entry); at != std::string::npos; at = output.find(entry, at + 1)) ++count;
  return count;
}

// Re-checks the daemon's state after a few arrivals of its output (or quiet spells), for up to
// 30 s: each check's hvxctl call makes the daemon log, so a round can end at once, and a count of
// rounds alone could run out on a loaded machine.
template <class Done>
bool accountHostEventually(HalvixdDaemon& daemon, Done done) {
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 300 && std::chrono::steady_clock::now() < giveUpAt; ++round) {
    if (done()) return true;
    int checks = 0;
    daemon.process().waitUntil([&] { return ++checks > 4; });
  }
  return done();
}

}  // namespace

TEST(AccountHostProcessTest, ThePrimaryAccountThenItsIdentityAccountSignInOnceAndDeletingThePrimarySignsOut) {
  AccountHostServers servers;
  ASSERT_TRUE(servers.start());
  HalvixdDaemon daemon(servers.scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  AccountHostChild host(servers.scratch.path());
  ASSERT_TRUE(host.ready()) << host.process().output();
  bool loaded = false;
  for (const std::string& line : host.process().lines()) {
    loaded = loaded || line.find("HVXAccountNotificationDelegate loaded") != std::string::npos;
  }
  EXPECT_TRUE(loaded) << host.process().output();

  // The primary account waits for its identity account: nothing signs in yet.
  ASSERT_TRUE(host.change(std::string("add type=vexlo-account user=") + kAccountHostLogin + " primary=true"))
      << host.process().output();
  EXPECT_EQ(daemon.countLinesWith(kAccountHostSignIn), 0u);
  ASSERT_TRUE(host.change(servers.identityLine("add", kAccountHostLogin))) << host.process().output();
  ASSERT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith(kAccountHostSignIn) == 1; }))
      << daemon.process().output();

  const size_t services = accountHostNimbroServices().size();
  EXPECT_TRUE(accountHostEventually(daemon, [&] { return accountHostSignedInServices(daemon) == services; }))
      << daemon.process().output();
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return hvx::test::directoryRequestsWithKey(servers.directory, "id-register") > 0; }))
      << daemon.process().output();
  // A later change of the identity account is no second sign-in: the wait has ended.
  ASSERT_TRUE(host.change(servers.identityLine("modify", kAccountHostLogin))) << host.process().output();
  EXPECT_EQ(daemon.countLinesWith(kAccountHostSignIn), 1u);
  EXPECT_EQ(daemon.countLinesWith(servers.account->authToken), 0u);
  EXPECT_EQ(host.process().output().find(servers.account->authToken), std::string::npos);

  ASSERT_TRUE(host.change(std::string("delete type=vexlo-account user=") + kAccountHostLogin))
      << host.process().output();
  ASSERT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith(kAccountHostSignOut) >= 1; }))
      << daemon.process().output();
  EXPECT_TRUE(accountHostEventually(daemon, [&] { return accountHostSignedInServices(daemon) == 0; }))
      << daemon.process().output();
  EXPECT_EQ(host.finish(), 0) << host.process().output();
}

TEST(AccountHostProcessTest, AnIdentityAccountThereFirstSignsInAtOnceForAPrimaryAccountInAnotherLetterCase) {
  AccountHostServers servers;
  ASSERT_TRUE(servers.start());
  HalvixdDaemon daemon(servers.scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  AccountHostChild host(servers.scratch.path());
  ASSERT_TRUE(host.ready()) << host.process().output();

  ASSERT_TRUE(host.change(servers.identityLine("add", kAccountHostLogin))) << host.process().output();
  EXPECT_EQ(daemon.countLinesWith(kAccountHostSignIn), 0u);
  ASSERT_TRUE(host.change("add type=vexlo-account user=SomeOne@Example.COM primary=true")) << host.process().output();
  ASSERT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith(kAccountHostSignIn) == 1; }))
      << daemon.process().output();
  EXPECT_TRUE(accountHostEventually(
      daemon, [&] { return accountHostSignedInServices(daemon) == accountHostNimbroServices().size(); }))
      << daemon.process().output();
  EXPECT_EQ(host.finish(), 0) << host.process().output();
}
