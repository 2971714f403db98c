// The real halvixd's set-up of a stored account: the sentinel alias it adds to a registered
// Vexlo ID account on a device that identifies by SMS, what it leaves alone on an intact account,
// and the error reason it migrates to an internal error code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "REPAIRED-ACCOUNT";
constexpr const char* kSentinel = "__hvx_sentinel_alias__";

fs::path serviceDomainFile(const fs::path& root) { return root / "prefs" / (std::string("com.vexlo.hvx.service.") + kService + ".plist"); }
fs::path daemonDomainFile(const fs::path& root) { return root / "prefs" / "com.vexlo.hvx.plist"; }

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<hvx::ValueDictionary> readDictionary(const fs::path& file) {
  const std::string bytes = contentsOf(file);
  hvx::PlistDictionaryResult result = hvx::decodePlistDictionary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 1 << 24);
  return result.dictionary;
}

// The stored account info of kUniqueID, or null.
std::optional<hvx::Value> storedAccount(const fs::path& root) {
  std::optional<hvx::ValueDictionary> domain = readDictionary(serviceDomainFile(root));
  if (!domain) return std::nullopt;
  const hvx::Value* accounts = domain->find("Accounts");
  const hvx::Value* account = accounts ? accounts->find(kUniqueID) : nullptr;
  return account ? std::optional<hvx::Value>(*account) : std::nullopt;
}

std::optional<bool> aliasRepairFlag(const fs::path& root) {
  std::optional<hvx::ValueDictionary> domain = readDictionary(daemonDomainFile(root));
  const hvx::Value* flag = domain ? domain->find("ReRegisterForAliasRepair") : nullptr;
  return flag ? flag->boolValue() : std::nullopt;
}

// The status of `alias` among the stored aliases, or none when it is not there.
std::optional<int64_t> storedAliasStatus(const hvx::Value& account, const std::string& alias) {
  const hvx::Value* aliases = account.find("Aliases");
  if (!aliases || !aliases->arrayValue()) return std::nullopt;
  for (const hvx::Value& entry : *aliases->arrayValue()) {
    if (entry.get<std::string>("Alias") == alias) return entry.get<int64_t>("AliasStatus");
  }
  return std::nullopt;
}

// A device that identifies by SMS, a client entitled to the service, and one stored Vexlo ID
// account whose info holds `accountBody` (XML plist dictionary entries). An enabled account is
// activated at start, which derives its status anew from its record (there is none stored
// here); one that is not keeps the stored status, and its set-up runs all the same.
void prepareRoot(const fs::path& root, const std::string& accountBody, bool enabled = true) {
  fs::create_directories(root / "conf");
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>supportsSMSIdentification</key><true/></dict></plist>";
  hvx::test::grantMessagingEntitlement(root, HVX_HVXCTL, std::string("<string>") + kService + "</string>");
  fs::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const fs::path file = serviceDomainFile(root);
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>Accounts</key><dict><key>" << kUniqueID << "</key><dict>"
                      << "<key>AccountType</key><integer>1</integer>"
                      << "<key>LoginAs</key><string>someone@example.com</string>" << accountBody << "</dict></dict>"
                      << "<key>EnabledAccounts</key><array>"
                      << (enabled ? std::string("<string>") + kUniqueID + "</string>" : std::string()) << "</array>"
                      << "</dict></plist>";
  ::chmod(file.c_str(), 0600);
}

constexpr const char* kRegistered = "<key>RegistrationInfo</key><dict><key>Status</key><integer>5</integer></dict>";

std::string setupInformation(HalvixdDaemon& daemon) {
  const hvx::test::HvxctlRun setup = daemon.hvxctl({"setup", kService});
  EXPECT_EQ(setup.exitCode, 0) << setup.output;
  return setup.output;
}

// A registered account without the sentinel alias gains it with status 3, stored and in what a
// client is told at set-up, and the daemon notes that it must re-register for the repair.
TEST(HalvixdAliasRepair, ARegisteredAccountGainsTheSentinelAliasAndAsksForReRegistration) {
  hvx::test::TemporaryDirectory scratch("hvx-alias-repair");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  prepareRoot(root, kRegistered);
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Account is missing sentinel alias, repairing...").empty())
        << daemon.process().output();
    const std::string setup = setupInformation(daemon);
    EXPECT_NE(setup.find(kSentinel), std::string::npos) << setup;
    EXPECT_EQ(aliasRepairFlag(root), true);
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  std::optional<hvx::Value> account = storedAccount(root);
  ASSERT_TRUE(account);
  EXPECT_EQ(storedAliasStatus(*account, kSentinel), 3) << account->description();
}

// An account that already has its sentinel alias and nothing to drop keeps its aliases as stored
// and asks for no re-registration. (The registry itself may still save the domain: a phone-number
// account of its own and the account's push topic.)
TEST(HalvixdAliasRepair, AnIntactAccountWritesNothing) {
  hvx::test::TemporaryDirectory scratch("hvx-alias-intact");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  prepareRoot(root,
              std::string(kRegistered) + "<key>Aliases</key><array><dict><key>Alias</key><string>" + kSentinel +
                  "</string><key>AliasStatus</key><integer>3</integer></dict></array>",
              false);
  const std::optional<hvx::Value> before = storedAccount(root);
  ASSERT_TRUE(before);
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    const std::string setup = setupInformation(daemon);
    EXPECT_NE(setup.find(kSentinel), std::string::npos) << setup;
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
    EXPECT_EQ(daemon.countLinesWith("Updating with repaired aliases"), 0u) << daemon.process().output();
  }
  std::optional<hvx::Value> after = storedAccount(root);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->find("Aliases"));
  EXPECT_EQ(*after->find("Aliases"), *before->find("Aliases")) << after->description();
  EXPECT_EQ(after->find("RegistrationInfo") ? *after->find("RegistrationInfo") : hvx::Value(),
            *before->find("RegistrationInfo"));
  EXPECT_EQ(aliasRepairFlag(root), std::nullopt);
}

// A stored failure reason without an internal error code reads, after the start, as the internal
// error that reason maps to: 2 gives 17.
TEST(HalvixdAliasRepair, AStoredErrorReasonTwoReadsInternalErrorSeventeen) {
  hvx::test::TemporaryDirectory scratch("hvx-alias-reason");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  prepareRoot(root,
              "<key>RegistrationInfo</key><dict><key>Status</key><integer>5</integer>"
              "<key>ErrorCode</key><integer>2</integer></dict>",
              false);
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Setting registration error to 17").empty()) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  std::optional<hvx::Value> account = storedAccount(root);
  ASSERT_TRUE(account);
  const hvx::Value* info = account->find("RegistrationInfo");
  ASSERT_TRUE(info) << account->description();
  EXPECT_EQ(info->get<int64_t>("InternalErrorCode"), 17) << account->description();
  EXPECT_EQ(info->get<int64_t>("ErrorCode"), 2) << account->description();
}

}  // namespace
