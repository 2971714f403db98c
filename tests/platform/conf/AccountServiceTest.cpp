/*
 * Checks the account service from its file to its commands: reading the property list, changing
 * accounts in memory, handing out stores, being found by library and symbol name, and being driven
 * by control commands. The tests share a fixture with a temporary root, a service of its own and a
 * command registry. File cases pass a path straight to readFile(), while one test lets the shared
 * service find the file under the root. Command cases go through run() to the fixture's service,
 * so the state a command leaves can be checked on the service directly. An unreachable service is
 * the recurring condition: it keeps its accounts but gives no store.
 */
#include "platform/conf/AccountService.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/conf/AccountServiceComponents.h"
#include "platform/conf/AccountServiceControlCommands.h"
#include "platform/instances/Instances.h"
#include "platform/weaklink/QLWeakLink.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::AccountService;
using platform::AccountServiceAccount;

// Used to build kPrimaryEntry below, so it must stay above it: objects at namespace scope in one
// file are initialised in the order of their definitions.
const std::string kVexloType(AccountService::kVexloAccountTypeIdentifier);

class AccountServiceTest : public ::testing::Test {
 protected:
  // Drops the process-wide instances, so that a shared service or a weak-link registration made in
  // one test does not reach the next. ComponentsAreFoundByName starts by expecting that nothing is
  // registered.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Writes to the place under the temporary root where the shared service looks, which lets the
  // same helper serve both readFile() and sharedInstance().
  std::filesystem::path write(const std::string& xml) {
    const std::filesystem::path file = root_.path() / "conf" / "account-service.plist";
    std::filesystem::create_directories(file.parent_path());
    hvx::test::writeFile(file, hvx::test::bytesOf(xml));
    return file;
  }

  platform::ControlReply run(const std::string& command, std::vector<std::string> arguments = {}) {
    // The responder fills this through a reference, so a command has to answer before dispatch()
    // returns. One that does not is recorded as a failure, and the caller gets a failure reply
    // instead of an empty optional.
    std::optional<platform::ControlReply> reply;
    commands_.dispatch(platform::ControlRequest(command, std::move(arguments)),
                       platform::ControlResponder([&](platform::ControlReply r) { reply = std::move(r); }));
    EXPECT_TRUE(reply) << command;
    return reply.value_or(platform::ControlReply::failure("no reply"));
  }

  hvx::test::TemporaryRoot root_;
  std::shared_ptr<AccountService> service_ = std::make_shared<AccountService>();
  platform::ControlCommandRegistry commands_;
};

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

struct FileCase {
  const char* name;
  std::optional<std::string> body;  // none: no file
  // For a refused file this is the default state, since nothing of such a file is kept.
  AccountService::State expected;
  // Whether a reason is expected. A missing file gives the default state too, but without a
  // reason.
  bool refused;
};

// GoogleTest finds this overload when it prints a parameter, and shows the case's name instead of
// the object's bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class AccountServiceFile : public AccountServiceTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AccountServiceFile, ReadsTheStateOrRefusesTheFile) {
  const FileCase& c = GetParam();
  const std::filesystem::path file =
      c.body ? write(plist(*c.body)) : root_.path() / "conf" / "account-service.plist";
  std::string reason;
  EXPECT_EQ(AccountService::readFile(file, &reason), c.expected);
  EXPECT_EQ(!reason.empty(), c.refused) << reason;
}

const std::string kPrimaryEntry = "<dict><key>accountType</key><string>" + kVexloType +
                                  "</string><key>username</key><string>a@example.com</string>"
                                  "<key>primaryAccount</key><true/></dict>";

// SignedIn and NotPrimaryByDefault have no reachable key and still expect true, so a file has to
// say false to make the service unreachable. An account needs a type and a user name, while a
// missing primaryAccount key means false. A value of the wrong type refuses the whole file, not
// just its entry.
INSTANTIATE_TEST_SUITE_P(
    Files, AccountServiceFile,
    ::testing::Values(
        FileCase{"Missing", std::nullopt, {}, false},
        FileCase{"SignedIn", "<key>accounts</key><array>" + kPrimaryEntry + "</array>",
                 {true, {AccountServiceAccount::named(kVexloType, "a@example.com", true)}}, false},
        FileCase{"NotPrimaryByDefault",
                 "<key>accounts</key><array><dict><key>accountType</key><string>t</string><key>username</key>"
                 "<string>b</string></dict></array>",
                 {true, {AccountServiceAccount::named("t", "b", false)}}, false},
        FileCase{"Unreachable", "<key>reachable</key><false/>", {false, {}}, false},
        FileCase{"ReachableNotABoolean", "<key>reachable</key><string>no</string>", {}, true},
        FileCase{"AccountsNotAnArray", "<key>accounts</key><dict/>", {}, true},
        FileCase{"AccountWithoutUsername",
                 "<key>accounts</key><array><dict><key>accountType</key><string>t</string></dict></array>", {},
                 true},
        FileCase{"PrimaryNotABoolean",
                 "<key>accounts</key><array><dict><key>accountType</key><string>t</string><key>username</key>"
                 "<string>b</string><key>primaryAccount</key><string>yes</string></dict></array>",
                 {}, true}));

// Written without plist(), which would wrap the text in a valid document.
TEST_F(AccountServiceTest, NotAPropertyListIsRefused) {
  std::string reason;
  EXPECT_EQ(AccountService::readFile(write("not a plist"), &reason), AccountService::State{});
  EXPECT_FALSE(reason.empty());
}

TEST_F(AccountServiceTest, SignInMakesOnePrimaryAndSignOutRemovesTheMakersAccounts) {
  // Starts unreachable and with a primary account of each of two types, to show that a sign-in
  // makes the service reachable and takes the primary mark from accounts of its own type alone.
  service_->setState({false,
                      {AccountServiceAccount::named(kVexloType, "old@example.com", true),
                       AccountServiceAccount::named("other", "x", true)}});
  EXPECT_TRUE(service_->signIn("new@example.com"));
  EXPECT_EQ(service_->state(),
            (AccountService::State{true,
                                   {AccountServiceAccount::named(kVexloType, "old@example.com", false),
                                    AccountServiceAccount::named("other", "x", true),
                                    AccountServiceAccount::named(kVexloType, "new@example.com", true)}}));
  // False means that nothing changed, as this account is the primary one already.
  EXPECT_FALSE(service_->signIn("new@example.com"));
  // An account that exists is promoted where it stands, not added again: "old" is still at index 0
  // and "new", now demoted, at index 2.
  EXPECT_TRUE(service_->signIn("old@example.com"));
  EXPECT_EQ(service_->state().accounts[0].primaryAccount, true);
  EXPECT_EQ(service_->state().accounts[2].primaryAccount, false);

  // Removes both accounts of the type, the primary and the demoted one, and leaves the other
  // type's account. With none left, the second call returns false.
  EXPECT_TRUE(service_->signOut());
  EXPECT_EQ(service_->state(), (AccountService::State{true, {AccountServiceAccount::named("other", "x", true)}}));
  EXPECT_FALSE(service_->signOut());
}

TEST_F(AccountServiceTest, AnUnreachableServiceGivesNoStore) {
  service_->signIn("a@example.com");
  ASSERT_TRUE(service_->makeStore());
  EXPECT_EQ(service_->makeStore()->accountsWithAccountType(kVexloType).size(), 1u);
  EXPECT_TRUE(service_->makeStore()->accountsWithAccountType("other").empty());
  // The result tells whether the state changed, so the same call returns false the second time.
  EXPECT_TRUE(service_->setReachable(false));
  EXPECT_FALSE(service_->makeStore());
  EXPECT_FALSE(service_->setReachable(false));
}

TEST_F(AccountServiceTest, ComponentsAreFoundByName) {
  EXPECT_FALSE(QLWeakLinkClass(AccountService::kStoreClassName, AccountService::kLibraryName));
  // The components get at the service through this function, so what is done to service_ later
  // shows in the stores made by the class found below.
  platform::registerAccountServiceComponents(*hvx::WeakLinkRegistry::shared(), [this] { return service_; });

  auto storeClass = std::dynamic_pointer_cast<platform::AccountServiceStoreClass>(
      QLWeakLinkClass(AccountService::kStoreClassName, AccountService::kLibraryName));
  ASSERT_TRUE(storeClass);
  // The symbol is a function that returns the identifier, so the looked-up address has to be cast
  // back to that function type before it is called.
  auto typeConstant = reinterpret_cast<platform::AccountTypeIdentifierFunction>(
      QLWeakLinkSymbol(AccountService::kVexloAccountTypeSymbol, AccountService::kLibraryName));
  ASSERT_TRUE(typeConstant);
  EXPECT_EQ(std::string(typeConstant()), kVexloType);

  service_->signIn("a@example.com");
  ASSERT_TRUE(storeClass->makeStore());
  EXPECT_TRUE(storeClass->makeStore()->hasAccountTypeWithIdentifier(kVexloType));
  EXPECT_FALSE(storeClass->makeStore()->hasAccountTypeWithIdentifier("other"));
  // The class itself is still found and held; it is the store it makes that is now null.
  service_->setReachable(false);
  EXPECT_FALSE(storeClass->makeStore());
}

TEST_F(AccountServiceTest, TheSharedServiceReadsTheConfFile) {
  // The file has to be there before the first use of sharedInstance(), which takes its accounts
  // from it.
  write(plist("<key>accounts</key><array>" + kPrimaryEntry + "</array>"));
  ASSERT_TRUE(AccountService::sharedInstance());
  EXPECT_EQ(AccountService::sharedInstance()->state().accounts,
            (std::vector<AccountServiceAccount>{AccountServiceAccount::named(kVexloType, "a@example.com", true)}));
}

struct CommandCase {
  const char* command;
  std::vector<std::string> arguments;
  bool ok;
  const char* text;  // the result, or a part of the error
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

class AccountServiceCommands : public AccountServiceTest,
                               public ::testing::WithParamInterface<std::vector<CommandCase>> {
 protected:
  // The commands are registered for each parameter anew, on the registry and service of that
  // test's own fixture object.
  void SetUp() override { platform::addAccountServiceControlCommands(commands_, [this] { return service_; }); }
};

// Each case is a sequence run against one fresh service.
TEST_P(AccountServiceCommands, AnswerAsExpected) {
  // A failed step ends the sequence through ASSERT_EQ, because the later steps rely on the state
  // it should have left.
  for (const CommandCase& c : GetParam()) {
    platform::ControlReply reply = run(c.command, c.arguments);
    ASSERT_EQ(reply.ok, c.ok) << c.command << ": " << reply.error;
    if (c.ok) {
      // A result must match in full, an error needs to contain the text, so "usage" is enough for
      // several of the refusals.
      EXPECT_EQ(reply.result, hvx::Value(c.text)) << c.command;
    } else {
      EXPECT_NE(reply.error.find(c.text), std::string::npos) << reply.error;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AccountServiceCommands,
    ::testing::Values(std::vector<CommandCase>{{"account-sign-in", {"a@example.com"}, true, "signed in"},
                                               {"account-sign-in", {"a@example.com"}, true, "already signed in"},
                                               {"account-sign-out", {}, true, "signed out"},
                                               {"account-sign-out", {}, true, "already signed out"}},
                      std::vector<CommandCase>{{"account-service", {"unreachable"}, true, "unreachable"},
                                               {"account-service", {"unreachable"}, true, "already unreachable"},
                                               {"account-service", {"reachable"}, true, "reachable"}},
                      std::vector<CommandCase>{{"account-sign-in", {}, false, "usage: account-sign-in USER"},
                                               {"account-sign-in", {""}, false, "usage"},
                                               {"account-sign-in", {"a", "b"}, false, "usage"},
                                               {"account-sign-out", {"now"}, false, "takes no arguments"},
                                               {"account-service", {"maybe"}, false, "usage"}}));

TEST_F(AccountServiceTest, CommandsDriveTheServiceAndPrintItsState) {
  platform::addAccountServiceControlCommands(commands_, [this] { return service_; });
  run("account-sign-in", {"a@example.com"});
  run("account-service", {"unreachable"});
  platform::ControlReply reply = run("account-service-state");
  ASSERT_TRUE(reply.ok);
  // The reply holds the service's own dictionary form of its state, compared as a whole before the
  // single key is read from it.
  EXPECT_EQ(reply.result, hvx::Value(service_->state().toDictionary()));
  EXPECT_EQ(reply.result->get<bool>("reachable"), false);
  EXPECT_FALSE(service_->makeStore());
  // Signing in reaches the service again, as a sign-in through a reachable service would.
  run("account-sign-in", {"b@example.com"});
  EXPECT_TRUE(service_->makeStore());
}

TEST_F(AccountServiceTest, CommandsWithoutAServiceFail) {
  // The commands are registered even though the function gives no service, and the lack of one
  // shows as a failure reply when a command runs.
  platform::addAccountServiceControlCommands(commands_, [] { return std::shared_ptr<AccountService>(); });
  platform::ControlReply reply = run("account-sign-out");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("not available"), std::string::npos);
}

}  // namespace
