/*
 * Checks which push topics and commands the daemon asks for and where a push on its topics ends
 * up. A test writes service definitions as property lists under the fixture's root, starts the
 * daemon, and only then changes the fake accounts, because those are keyed by service objects
 * looked up from the running service controller. Results are read from the daemon itself, from
 * what the push handler holds for the daemon as a listener, and from the shared call log, where
 * the position and number of lines matter.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/daemon/DaemonFixture.h"

namespace daemon_test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::core::HVXDaemon;

// An absent launch name leaves its key out of the property list, while an empty string writes the
// key with an empty value. The rule tests use both forms and expect the same result from them.
struct ServiceDefinition {
  std::string identifier;
  std::optional<std::string> launchNotify;
  std::optional<std::string> launchService;
};

class DaemonPushTopicsTest : public DaemonFixture {
 protected:
  // Must run before start(), so that the files are on disk when the daemon loads its services. The
  // ASSERT inside leaves only this helper, not the calling test.
  void writeServices(const std::vector<ServiceDefinition>& services) {
    const std::filesystem::path dir = root_.path() / "conf" / "services";
    std::filesystem::create_directories(dir);
    for (const ServiceDefinition& s : services) {
      ValueDictionary d;
      d.set(std::string(HVXServicePropertyIdentifier), Value(s.identifier));
      // The topic is the identifier itself, so the tests can compare topic sets with service
      // identifiers directly.
      d.set(std::string(HVXServicePropertyPushTopic), Value(s.identifier));
      if (s.launchNotify) d.set(std::string(HVXServicePropertyLaunchTesselNotification), Value(*s.launchNotify));
      if (s.launchService) d.set(std::string(HVXServicePropertyLaunchMachServiceNotification), Value(*s.launchService));
      hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(Value(d));
      ASSERT_TRUE(encoded) << encoded.error;
      // The stream is a temporary, so it is flushed and closed at the end of this statement and
      // the file is complete before the next service is written.
      std::ofstream(dir / (s.identifier + ".plist"), std::ios::binary)
          .write(reinterpret_cast<const char*>(encoded.bytes->data()),
                 static_cast<std::streamsize>(encoded.bytes->size()));
    }
  }

  std::shared_ptr<HVXDService> service(const std::string& identifier) const {
    return HVXDServiceController::sharedInstance()->serviceWithIdentifier(identifier);
  }

  // Gives the service one registered account (or none).
  void setRegistered(const std::string& identifier, bool registered) {
    // The fake keeps registered accounts by the service's raw address, so the service must already
    // be loaded. Registering replaces the whole list with one new account instead of adding to it,
    // and unregistering drops the entry, which makes repeated calls harmless to the count.
    std::shared_ptr<HVXDService> s = service(identifier);
    ASSERT_TRUE(s) << identifier;
    if (!registered) {
      accounts_->registered.erase(s.get());
      return;
    }
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->serviceValue = s;
    account->registrationStatusValue = 5;
    accounts_->registered[s.get()] = {account};
  }

  // Adds to the local list only and leaves the registered map alone. That is why such a service's
  // topic can reach the delivery controller without ever appearing among the handler's topics.
  void addLocalAccount(const std::string& identifier) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->serviceValue = service(identifier);
    account->accountTypeValue = 2;
    accounts_->local.push_back(account);
  }

  std::set<std::string> handlerTopics() const {
    // The placeholder set keeps "the daemon is not a listener" apart from "a listener with no
    // topics", so a comparison with an empty set also proves that the daemon is listening.
    return pushHandler()->topicsForListener(static_cast<const HVXPushHandlerDelegate*>(daemon_.get())).value_or(
        std::set<std::string>{"(not a listener)"});
  }
};

struct TopicCase {
  const char* name;
  std::optional<std::string> launchNotify;
  std::optional<std::string> launchService;
  bool registered;
  bool wantsTopic;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TopicCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const TopicCase& c, std::ostream* os) { *os << c.name; }

class DaemonPushTopicRule : public DaemonPushTopicsTest, public ::testing::WithParamInterface<TopicCase> {};

// A topic needs both a registered account and at least one launch name that is not empty. With ""
// for both names and a registered account the expected set is empty, just as when the names are
// absent; "com.example.launch" without an account gives an empty set too.
TEST_P(DaemonPushTopicRule, TopicOnlyWithARegisteredAccountAndALaunchableClient) {
  const TopicCase& c = GetParam();
  writeServices({{"com.example.chat", c.launchNotify, c.launchService}});
  start();
  setRegistered("com.example.chat", c.registered);
  const std::set<std::string> expected =
      c.wantsTopic ? std::set<std::string>{"com.example.chat"} : std::set<std::string>{};
  EXPECT_EQ(daemon_->_pushTopics(), expected);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonPushTopicRule,
    ::testing::Values(TopicCase{"launch_notify_name_and_registered", "com.example.launch", std::nullopt, true, true},
                      TopicCase{"launch_service_name_and_registered", std::nullopt, "com.example.agent", true, true},
                      TopicCase{"both_launch_names_and_registered", "a", "b", true, true},
                      TopicCase{"no_launch_name_though_registered", std::nullopt, std::nullopt, true, false},
                      TopicCase{"empty_launch_names_though_registered", "", "", true, false},
                      TopicCase{"launch_name_without_registered_account", "com.example.launch", std::nullopt, false,
                                false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DaemonPushTopicsTest, UpdateFollowsTheRegisteredAccountsAndSwitchesTheRelay) {
  // The first service can be launched and the second cannot. The second gets only a local account,
  // so its topic should show up in setTopics lines and never in the handler's set.
  writeServices({{"com.example.chat", "com.example.launch", std::nullopt}, {"com.example.watch", std::nullopt, std::nullopt}});
  start();
  addLocalAccount("com.example.watch");

  daemon_->updateTopics();
  EXPECT_EQ(handlerTopics(), std::set<std::string>{});
  // Looking at the last call also fixes the order: switching the relay must be the final logged
  // step of updateTopics().
  EXPECT_EQ(log_->calls.back(), "HVXTrexaAllocator.enablePushHandler NO");
  EXPECT_EQ(log_->count("HVXUTunDeliveryController.setTopics com.example.watch"), 1u);

  // The first registered account brings the topic.
  setRegistered("com.example.chat", true);
  daemon_->updateTopics();
  EXPECT_EQ(handlerTopics(), std::set<std::string>{"com.example.chat"});
  EXPECT_EQ(log_->calls.back(), "HVXTrexaAllocator.enablePushHandler YES");
  EXPECT_EQ(log_->count("HVXUTunDeliveryController.setTopics com.example.chat,com.example.watch"), 1u);

  // The last one gone: relay off, the paired device still gets the local topics.
  setRegistered("com.example.chat", false);
  daemon_->updateTopics();
  EXPECT_EQ(handlerTopics(), std::set<std::string>{});
  EXPECT_EQ(log_->calls.back(), "HVXTrexaAllocator.enablePushHandler NO");
  // The count runs over the whole log: one line from the first update and one from this third
  // update, since the second update logged both topics joined together.
  EXPECT_EQ(log_->count("HVXUTunDeliveryController.setTopics com.example.watch"), 2u);
}

// A service whose enabled account is still to register is being set up: the handler keeps pushes
// on its topic for it. Neither a registered service (its topic is taken) nor one whose only
// account is disabled is.
TEST_F(DaemonPushTopicsTest, TheTopicOfAServiceWhoseEnabledAccountIsStillToRegisterIsBeingSetUp) {
  writeServices({{"com.example.chat", std::string("com.example.chat.launch"), std::nullopt},
                 {"com.example.off", std::string("com.example.off.launch"), std::nullopt},
                 {"com.example.done", std::string("com.example.done.launch"), std::nullopt},
                 {"com.example.none", std::string("com.example.none.launch"), std::nullopt}});
  start();
  auto accountOn = [&](const std::string& identifier, bool enabled) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->serviceValue = service(identifier);
    account->enabled = enabled;
    // Fills the per-service account map, which is separate from the registered map. A service is
    // still being set up when it has an enabled account here and no entry there.
    accounts_->onService[service(identifier).get()] = {account};
  };
  accountOn("com.example.chat", true);
  accountOn("com.example.off", false);
  accountOn("com.example.done", true);
  setRegistered("com.example.done", true);
  // Of the four services, one has only a disabled account, one is already registered and one has
  // no account at all, which leaves a single topic.
  EXPECT_EQ(daemon_->_pushTopicsBeingSetUp(), std::set<std::string>{"com.example.chat"});

  // Once it registers its topic is taken instead.
  setRegistered("com.example.chat", true);
  EXPECT_EQ(daemon_->_pushTopicsBeingSetUp(), std::set<std::string>{});
  EXPECT_EQ(daemon_->_pushTopics(), (std::set<std::string>{"com.example.chat", "com.example.done"}));
}

TEST_F(DaemonPushTopicsTest, CommandsAreTheFixedOnesWithNoClientRegistered) {
  start();
  const std::set<int64_t> fixed = {101, 104, 120, 130, 227, 232, 233, 234, 235,
                                   236, 237, 238, 242, 243, 244, 250, 251};
  EXPECT_EQ(daemon_->_commands(), fixed);
  daemon_->_updatePushCommandsLocked();
  EXPECT_EQ(pushHandler()->commandsForListener(static_cast<const HVXPushHandlerDelegate*>(daemon_.get())), fixed);
  // The daemon already passes the fixed commands when it is added as a listener, so equal sets
  // alone would not show that the update did anything. The last recorded call proves that it sent
  // them again.
  EXPECT_EQ(pushHandler()->calls().back().kind, HVXPushHandlerCall::Kind::setCommands);
}

TEST_F(DaemonPushTopicsTest, APushOnTheDaemonsTopicsGoesToTheMessagePipelineOnTheMainQueue) {
  start();
  // Start-up has already filled the log, so only calls after this index are compared.
  const size_t before = log_->calls.size();
  ASSERT_TRUE(pushHandler()->deliverPushToListenerForTesting(static_cast<const HVXPushHandlerDelegate*>(daemon_.get()),
                                                             hvx::ValueDictionary{{"c", hvx::Value(int64_t{227})}},
                                                             "com.vexlo.private.pushed", std::nullopt, {}));
  EXPECT_TRUE(callsFrom(before).empty());  // handed over on the listener's queue, not inline
  engine_.runReady();
  EXPECT_EQ(callsFrom(before), std::vector<std::string>{"DaemonMessagePipeline.handlerDidReceiveMessage com.vexlo.private.pushed"});
}

}  // namespace
}  // namespace daemon_test
