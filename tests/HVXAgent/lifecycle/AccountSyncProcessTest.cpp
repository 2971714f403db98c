// The real halvixd takes the paired device's account-sync message from a client that holds the
// account-sync entitlement, and only from such a client: an empty account list for the messaging
// service disables its stored phone-number account, and the service's clients hear so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "SYNC-PHONE";
constexpr const char* kDisabled = "accountDisabled:onService:";
constexpr const char* kEmptyAccountList = "{Command=1,Service=com.vexlo.torvik,AccountInfo=[]}";

// The messaging entitlement for the service to this program (the listening client) and hvxctl,
// and to hvxctl the account-sync entitlement as `accountSync`.
void writePolicy(const fs::path& root, const std::string& accountSync) {
  const std::string messaging =
      std::string("<key>com.vexlo.private.hvx.messaging</key><array><string>") + kService + "</string></array>";
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
       << "<key>" << fs::canonical("/proc/self/exe").string() << "</key><dict><key>*</key><dict>" << messaging
       << "</dict></dict>"
       << "<key>" << fs::canonical(HVX_HVXCTL).string() << "</key><dict><key>*</key><dict>" << messaging
       << "<key>com.vexlo.private.hvx.account-sync</key>" << accountSync << "</dict></dict>"
       << "</dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// A device that identifies by SMS, no account service to answer (the Nimbro-account repair then
// leaves the accounts alone), and one stored, enabled phone-number account of the service.
void prepareRoot(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>supportsSMSIdentification</key><true/></dict></plist>";
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  fs::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const fs::path file = root / "prefs" / (std::string("com.vexlo.hvx.service.") + kService + ".plist");
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>Accounts</key><dict><key>" << kUniqueID << "</key><dict>"
                      << "<key>AccountType</key><integer>0</integer>"
                      << "<key>LoginAs</key><string>+15555550123</string>"
                      << "</dict></dict>"
                      << "<key>EnabledAccounts</key><array><string>" << kUniqueID << "</string></array>"
                      << "</dict></plist>";
  ::chmod(file.c_str(), 0600);
}

size_t disabledEventsFor(const ServiceClient& client, const std::string& uniqueID) {
  size_t n = 0;
  for (const hvx::Value::Array& arguments : client.named(kDisabled)) {
    n += !arguments.empty() && arguments[0].as<std::string>() == uniqueID;
  }
  return n;
}

// The message as the paired device's agent hands it on: command 1, the messaging service, no
// accounts.
hvx::Value emptyAccountList() {
  return hvx::Value(hvx::ValueDictionary{{"Command", hvx::Value(int64_t{1})},
                                         {"Service", hvx::Value(kService)},
                                         {"AccountInfo", hvx::Value(hvx::Value::Array())}});
}

TEST(HalvixdAccountSync, AnEntitledClientsEmptyListDisablesThePhoneNumberAccountAndOthersChangeNothing) {
  hvx::test::TemporaryDirectory scratch("hvx-account-sync");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  prepareRoot(root);
  writePolicy(root, "<true/>");

  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("sync.listener", kService);
  ASSERT_TRUE(client);
  const std::string before = daemon.hvxctl({"setup", kService}).output;
  ASSERT_NE(before.find(kUniqueID), std::string::npos) << before;

  // This program holds the messaging entitlement only: its message changes nothing.
  ASSERT_TRUE(client->call("incomingAccountSyncMessage:", {emptyAccountList()}));
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return daemon.countLinesWith("Client is not entitled to sync accounts") == 1; }))
      << daemon.process().output();
  client->drain();
  EXPECT_EQ(disabledEventsFor(*client, kUniqueID), 0u);
  EXPECT_EQ(daemon.countLinesWith("We have no accounts, disabling all of them"), 0u) << daemon.process().output();

  // hvxctl holds the account-sync entitlement as true.
  const hvx::test::HvxctlRun call = daemon.hvxctl({"call", "incomingAccountSyncMessage:", kEmptyAccountList});
  EXPECT_EQ(call.exitCode, 0) << call.output;
  EXPECT_TRUE(daemon.process().waitUntil([&] {
    client->drain();
    return disabledEventsFor(*client, kUniqueID) > 0;
  })) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("We have no accounts, disabling all of them"), 1u) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Daemon received incoming account sync message"), 2u);
}

}  // namespace
