#include "platform/entitlements/EntitlementPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/entitlements/QLDAuditToken.h"
#include "platform/foundation/HVXEntitlements.h"
#include "tests/platform/ipc/IpcTestSupport.h"

namespace hvxtest {
namespace {

using platform::EntitlementPolicy;

const std::string kMessaging(kHVXMessagingEntitlement);
const std::string kRegistration(kHVXRegistrationEntitlement);
const std::string kReset(kHVXRegistrationResetEntitlement);
// These are views, so the constants behind them have to outlive the vector. A name the policy does
// not list for the client is left out of the result, not given as false.
const std::vector<std::string_view> kAsked = {kHVXRegistrationEntitlement, kHVXMessagingEntitlement,
                                              kHVXRegistrationResetEntitlement};

// The levels are executable path, then uid or * for other uids, then entitlement name with a
// boolean or a list of strings. The messaging value differs between 501 and * so that a test can
// tell which entry answered. The second executable has an empty entry for 501 and no * entry.
const char* kPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>/opt/halvix/bin/hvxctl</key>
  <dict>
    <key>501</key>
    <dict>
      <key>com.vexlo.private.hvx.messaging</key><true/>
      <key>com.vexlo.private.hvx.registration</key><array><string>com.vexlo.madrid</string></array>
      <key>com.vexlo.private.hvx.registration-reset</key><false/>
    </dict>
    <key>*</key>
    <dict><key>com.vexlo.private.hvx.messaging</key><array><string>svc</string></array></dict>
  </dict>
  <key>/opt/other/agent</key>
  <dict><key>501</key><dict/></dict>
</dict></plist>)";

class EntitlementPolicyTest : public ::testing::Test {
 protected:
  // The daemon and hvxctl are made as real files because the built-in policy grants nothing to a
  // path where no file exists.
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "bin");
    std::filesystem::create_directories(root_.path() / "conf");
    daemon_ = root_.path() / "bin" / "halvixd";
    touch(daemon_);
    touch(root_.path() / "bin" / "hvxctl");
  }
  // The shared policy is global and points into this test's temporary root, so it must not remain
  // for the next test.
  void TearDown() override { EntitlementPolicy::setSharedForTesting(nullptr); }

  static void touch(const std::filesystem::path& path) { std::ofstream(path) << "#!/bin/true\n"; }

  std::filesystem::path policyPath() const { return root_.path() / "conf" / "entitlements.plist"; }
  // The inner block closes the stream, so the text is on disk before the mode is set. The mode is
  // set with chmod because the umask cuts down the mode of a new file: under 022 a file asked for
  // as 0664 would end up 0644.
  void writePolicy(const std::string& text, mode_t mode = 0644) {
    { std::ofstream(policyPath()) << text; }
    ::chmod(policyPath().c_str(), mode);
  }
  // The files are created by this process, so its effective uid is the owner the policy should
  // accept. Each call makes a new policy; a test of rereading has to keep one and ask it again.
  std::shared_ptr<EntitlementPolicy> policy() {
    return std::make_shared<EntitlementPolicy>(policyPath(), daemon_, ::geteuid());
  }

  TemporaryRoot root_;
  std::filesystem::path daemon_;
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct PolicyCase {
  const char* name;
  std::string executable;
  uid_t uid;
  hvx::ValueDictionary expected;
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in Test a second time.
class PolicyFileTable : public EntitlementPolicyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyFileTable, GivesTheValuesOfTheExecutableAndUid) {
  writePolicy(kPolicy);
  std::optional<hvx::ValueDictionary> values =
      policy()->copyValues(tokenFor(1000, 1, GetParam().executable, GetParam().uid), kAsked);
  // An engaged but empty dictionary is the answer for a client with no entitlements, so the rows
  // that expect {} still have to pass this line.
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, GetParam().expected);
}

// Uid 501 gets true for messaging, not the list under *, so its own entry wins; 777 has no entry
// and gets the list. The whole path has to match: the same file name in another directory gets
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFileTable,
    ::testing::Values(
        PolicyCase{"entitled_by_uid", "/opt/halvix/bin/hvxctl", 501,
                   {{kMessaging, hvx::Value(true)},
                    {kRegistration, hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.madrid")})},
                    {kReset, hvx::Value(false)}}},
        PolicyCase{"any_uid_entry", "/opt/halvix/bin/hvxctl", 777,
                   {{kMessaging, hvx::Value(hvx::Value::Array{hvx::Value("svc")})}}},
        PolicyCase{"listed_with_nothing", "/opt/other/agent", 501, {}},
        PolicyCase{"uid_not_listed_and_no_wildcard", "/opt/other/agent", 502, {}},
        PolicyCase{"another_executable_path", "/tmp/hvxctl", 501, {}},
        PolicyCase{"same_name_other_directory", "/opt/halvix/hvxctl", 501, {}},
        PolicyCase{"no_executable", "", 501, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(EntitlementPolicyTest, HasEntitlementIsTrueOnlyForABooleanTrue) {
  writePolicy(kPolicy);
  EntitlementPolicy::setSharedForTesting(policy());
  const platform::AuditToken client = tokenFor(1000, 1, "/opt/halvix/bin/hvxctl", 501);
  EXPECT_TRUE(QLDAuditTokenTaskHasEntitlement(client, kHVXMessagingEntitlement));
  EXPECT_FALSE(QLDAuditTokenTaskHasEntitlement(client, kHVXRegistrationEntitlement)) << "a list";
  EXPECT_FALSE(QLDAuditTokenTaskHasEntitlement(client, kHVXRegistrationResetEntitlement)) << "false";
  EXPECT_FALSE(QLDAuditTokenTaskHasEntitlement(client, kHVXVelithEntitlement)) << "absent";
  // Uid 9 has no entry of its own and falls to *, where messaging is a list, so the answer is
  // false even though something is listed.
  EXPECT_FALSE(QLDAuditTokenTaskHasEntitlement(tokenFor(1000, 1, "/opt/halvix/bin/hvxctl", 9), kHVXMessagingEntitlement));
}

// A valid file replaces the built-in policy even when it lists nothing. With no file this same
// hvxctl, beside the daemon, would be given all three names.
TEST_F(EntitlementPolicyTest, AnEmptyPolicyGrantsNothingEvenBesideTheDaemon) {
  writePolicy("<plist version=\"1.0\"><dict/></plist>");
  std::optional<hvx::ValueDictionary> values =
      policy()->copyValues(tokenFor(1, 1, (root_.path() / "bin" / "hvxctl").string()), kAsked);
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->empty());
}

struct RefusedCase {
  const char* name;
  std::string text;
  mode_t mode;
};

class RefusedPolicy : public EntitlementPolicyTest, public ::testing::WithParamInterface<RefusedCase> {};

// Both clients would be granted something if the file were passed over or read in part: the first
// is listed in kPolicy, the second stands beside the daemon. An empty dictionary would fail these
// checks, since they look for no value at all.
TEST_P(RefusedPolicy, GrantsNothingToAnyone) {
  writePolicy(GetParam().text, GetParam().mode);
  auto subject = policy();
  EXPECT_FALSE(subject->copyValues(tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501), kAsked));
  EXPECT_FALSE(subject->copyValues(tokenFor(1, 1, (root_.path() / "bin" / "hvxctl").string()), kAsked))
      << "a refused file does not fall back to the built-in policy";
}

// The first two rows pair a good text with a mode that lets others write, and the rest pair mode
// 0644 with a bad text, so each row has one cause for refusal. A single bad key or value refuses
// the whole file, not just its own entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPolicy,
    ::testing::Values(RefusedCase{"group_writable", kPolicy, 0664}, RefusedCase{"world_writable", kPolicy, 0646},
                      RefusedCase{"not_a_property_list", "entitle everyone", 0644},
                      RefusedCase{"top_not_a_dictionary", "<plist version=\"1.0\"><array/></plist>", 0644},
                      RefusedCase{"relative_executable",
                                  "<plist version=\"1.0\"><dict><key>hvxctl</key><dict/></dict></plist>", 0644},
                      RefusedCase{"uid_not_a_number",
                                  "<plist version=\"1.0\"><dict><key>/a</key><dict><key>me</key><dict/></dict>"
                                  "</dict></plist>",
                                  0644},
                      RefusedCase{"value_neither_bool_nor_list",
                                  "<plist version=\"1.0\"><dict><key>/a</key><dict><key>*</key><dict>"
                                  "<key>e</key><integer>1</integer></dict></dict></dict></plist>",
                                  0644},
                      RefusedCase{"list_of_non_strings",
                                  "<plist version=\"1.0\"><dict><key>/a</key><dict><key>*</key><dict>"
                                  "<key>e</key><array><integer>1</integer></array></dict></dict></dict></plist>",
                                  0644}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(EntitlementPolicyTest, APolicyOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  writePolicy(kPolicy);
  ASSERT_EQ(::chown(policyPath().c_str(), 4242, 4242), 0);
  // Text and mode are both good, so the owner is the only reason to refuse. The second policy
  // differs only in its uid argument, 4242, and accepts the same file.
  auto subject = std::make_shared<EntitlementPolicy>(policyPath(), daemon_, 0);
  EXPECT_TRUE(subject->copyValues(tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501), kAsked).has_value() == false);
  auto trusting = std::make_shared<EntitlementPolicy>(policyPath(), daemon_, 4242);
  EXPECT_TRUE(trusting->copyValues(tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501), kAsked).has_value())
      << "the daemon's own uid may own it";
}

TEST_F(EntitlementPolicyTest, ASymbolicLinkIsRefused) {
  // The target has good content and mode 0644, and this process owns it, so it would be accepted
  // in its own right; only the link is left to refuse.
  const std::filesystem::path real = root_.path() / "elsewhere.plist";
  { std::ofstream(real) << kPolicy; }
  ::chmod(real.c_str(), 0644);
  std::filesystem::create_symlink(real, policyPath());
  EXPECT_FALSE(policy()->copyValues(tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501), kAsked));
}

// No policy file is written here, which is what brings in the built-in policy. It gives a plain
// true for each name asked, so the size of the result equals the number of names.
TEST_F(EntitlementPolicyTest, TheBuiltInPolicyGrantsEverythingBesideTheDaemonAndNothingElsewhere) {
  auto subject = policy();
  std::optional<hvx::ValueDictionary> beside =
      subject->copyValues(tokenFor(1, 1, (root_.path() / "bin" / "hvxctl").string()), kAsked);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->size(), kAsked.size());
  for (const auto& [name, value] : *beside) EXPECT_EQ(value, hvx::Value(true)) << name;

  // This file exists, but one directory above the daemon, so it is not beside it.
  touch(root_.path() / "hvxctl");
  EXPECT_TRUE(subject->copyValues(tokenFor(1, 1, (root_.path() / "hvxctl").string()), kAsked)->empty());
  EXPECT_TRUE(subject->copyValues(tokenFor(1, 1, (root_.path() / "bin" / "gone").string()), kAsked)->empty())
      << "a file that is not there";
  // Linux adds this suffix to the executable path of a process whose file has been unlinked. No
  // file has that name, so the client gets nothing.
  EXPECT_TRUE(subject->copyValues(tokenFor(1, 1, (root_.path() / "bin" / "hvxctl (deleted)").string()), kAsked)->empty());
}

TEST_F(EntitlementPolicyTest, TheBuiltInPolicyRequiresTheDaemonsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // The file stands beside the daemon, but its owner is 4242 while the daemon's is root, so the
  // place alone is not enough.
  const std::filesystem::path planted = root_.path() / "bin" / "planted";
  touch(planted);
  ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(policy()->copyValues(tokenFor(1, 1, planted.string()), kAsked)->empty());
}

TEST_F(EntitlementPolicyTest, AChangedFileIsReadAgain) {
  // One policy object is kept throughout, since a new one would read the file afresh and prove
  // nothing. Its answers go from the built-in policy to three values, to none, to a refusal, and
  // back to the built-in policy.
  auto subject = policy();
  const platform::AuditToken client = tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501);
  EXPECT_TRUE(subject->copyValues(client, kAsked)->empty()) << "built-in: not beside the daemon";
  writePolicy(kPolicy);
  EXPECT_EQ(subject->copyValues(client, kAsked)->size(), 3u);
  writePolicy("<plist version=\"1.0\"><dict/></plist>");
  EXPECT_TRUE(subject->copyValues(client, kAsked)->empty());
  ::chmod(policyPath().c_str(), 0666);
  // Only the mode has changed since the last call. Neither the content nor the modification time
  // differs, so a policy that watched just those would go on using the file it had accepted.
  EXPECT_FALSE(subject->copyValues(client, kAsked));
  // Removing the refused file ends the refusal: there is a dictionary again, from the built-in
  // policy.
  std::filesystem::remove(policyPath());
  EXPECT_TRUE(subject->copyValues(client, kAsked).has_value());
}

// The policy is re-checked only when its directory says something changed: a conf directory that
// appears after the policy was made, a file renamed into place, the directory replaced by
// another, or reached through a symbolic link that is turned elsewhere is each honoured at the
// next question.
TEST_F(EntitlementPolicyTest, ChangesAreSeenWhereverTheyHappen) {
  const std::filesystem::path conf = root_.path() / "conf";
  std::filesystem::remove_all(conf);
  auto subject = policy();
  const platform::AuditToken client = tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501);
  EXPECT_TRUE(subject->copyValues(client, kAsked)->empty()) << "no conf directory yet";

  std::filesystem::create_directories(conf);
  writePolicy(kPolicy);
  EXPECT_EQ(subject->copyValues(client, kAsked)->size(), 3u) << "conf appeared with a policy";

  const std::filesystem::path staged = root_.path() / "staged.plist";
  { std::ofstream(staged) << "<plist version=\"1.0\"><dict/></plist>"; }
  ::chmod(staged.c_str(), 0644);
  std::filesystem::rename(staged, policyPath());
  EXPECT_TRUE(subject->copyValues(client, kAsked)->empty()) << "a file renamed into place";

  const std::filesystem::path other = root_.path() / "conf-new";
  std::filesystem::create_directories(other);
  { std::ofstream(other / "entitlements.plist") << kPolicy; }
  ::chmod((other / "entitlements.plist").c_str(), 0644);
  std::filesystem::rename(conf, root_.path() / "conf-old");
  std::filesystem::rename(other, conf);
  EXPECT_EQ(subject->copyValues(client, kAsked)->size(), 3u) << "the directory replaced";
  writePolicy("<plist version=\"1.0\"><dict/></plist>");
  EXPECT_TRUE(subject->copyValues(client, kAsked)->empty()) << "a change in the replacing directory";

  std::filesystem::remove_all(conf);
  std::filesystem::create_directory_symlink(root_.path() / "conf-old", conf);
  auto linked = policy();
  EXPECT_TRUE(linked->copyValues(client, kAsked)->empty()) << "through the link: the renamed empty policy";
  std::filesystem::remove(conf);
  std::filesystem::create_directory_symlink(root_.path() / "elsewhere", conf);
  std::filesystem::create_directories(root_.path() / "elsewhere");
  { std::ofstream(root_.path() / "elsewhere" / "entitlements.plist") << kPolicy; }
  ::chmod((root_.path() / "elsewhere" / "entitlements.plist").c_str(), 0644);
  EXPECT_EQ(linked->copyValues(client, kAsked)->size(), 3u) << "the link turned elsewhere";
}

// The file lists three entitlements for this client, but only the one asked for comes back, so a
// caller does not learn of the others.
TEST_F(EntitlementPolicyTest, OnlyTheNamesAskedForAreGiven) {
  writePolicy(kPolicy);
  std::optional<hvx::ValueDictionary> values =
      policy()->copyValues(tokenFor(1, 1, "/opt/halvix/bin/hvxctl", 501), {kHVXMessagingEntitlement});
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (hvx::ValueDictionary{{kMessaging, hvx::Value(true)}}));
}

}  // namespace
}  // namespace hvxtest
