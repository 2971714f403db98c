/*
 * Tests a management profile that restricts products, through three routes: direct calls, text
 * control commands, and the device support that combines it with stored facts. A change to the
 * profile posts a notification, which the fixture records. Commands go through a registry that
 * asks the fixture for the current profile, so direct calls and commands act on the same object. A
 * post caused on another queue needs the test engine to run before it shows up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/managedprefs/ManagedPreferencesControlCommands.h"
#include "platform/managedprefs/QLManagedPreferences.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::ControlReply;
using platform::ControlRequest;
using platform::ManagedRestriction;

// A profile of the test's own, its change posts recorded with the object they carried.
class ManagedPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // The observer captures this, so TearDown has to remove it before the fixture goes.
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(QLManagedPreferencesChangedNotification), {}, std::nullopt,
        [this](const platform::Notification& note) {
          posts_.push_back(note.object.as<QLManagedPreferences>());
          // Once false it stays false, so a single post off the main thread is still visible at
          // the end of the test.
          postedOnMain_ = postedOnMain_ && platform::Queue::isMainThread();
        });
    // The callback reads profile_ when it is called, not at registration, which lets a test take
    // the profile away by resetting the member.
    platform::addManagedPreferencesControlCommands(registry_, [this] { return profile_; });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Depends on the command answering before dispatch returns, because the responder writes into a
  // local. A command that gives no answer turns into a failed reply, so the caller's checks fail
  // with a message.
  ControlReply run(const std::string& command, std::vector<std::string> arguments) {
    std::optional<ControlReply> reply;
    registry_.dispatch(ControlRequest(command, std::move(arguments)),
                       platform::ControlResponder([&](ControlReply r) { reply = std::move(r); }));
    return reply.value_or(ControlReply::failure("no reply"));
  }

  platform::TestEngine engine_;
  std::shared_ptr<QLManagedPreferences> profile_ = std::make_shared<QLManagedPreferences>();
  platform::ControlCommandRegistry registry_;
  platform::NotificationObserverToken token_;
  std::vector<std::shared_ptr<QLManagedPreferences>> posts_;
  bool postedOnMain_ = true;
};

TEST_F(ManagedPreferencesTest, OnlyAChangePostsWithTheProfileAsObject) {
  for (ManagedRestriction restriction : platform::kManagedRestrictions) EXPECT_FALSE(profile_->isRestricted(restriction));
  // setRestricted reports whether the value changed. A new profile restricts nothing, so setting
  // false is no change and must not post.
  EXPECT_FALSE(profile_->setRestricted(ManagedRestriction::qalmo, false));
  EXPECT_TRUE(posts_.empty());

  EXPECT_TRUE(profile_->setRestricted(ManagedRestriction::qalmo, true));
  EXPECT_FALSE(profile_->setRestricted(ManagedRestriction::qalmo, true));
  EXPECT_TRUE(profile_->isRestricted(ManagedRestriction::qalmo));
  EXPECT_FALSE(profile_->isRestricted(ManagedRestriction::calling));
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0], profile_);

  // From another queue the post is handed to the main queue.
  platform::Queue::serial("managed-prefs-test").async([profile = profile_] {
    profile->setRestricted(ManagedRestriction::qalmo, false);
  });
  // Runs the serial queue's block and then the post it hands to the main queue, which takes the
  // count from one to two.
  engine_.runReady();
  EXPECT_EQ(posts_.size(), 2u);
  EXPECT_TRUE(postedOnMain_);
}

struct CommandCase {
  const char* what;
  std::vector<std::string> arguments;
  bool ok;
  const char* text;  // result or error
};

class RestrictCommandTest : public ManagedPreferencesTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(RestrictCommandTest, AnswersAndSets) {
  const CommandCase& c = GetParam();
  // Makes the outcome depend on the starting state: for calling, on is then a repeat and off a
  // change, while pellux starts allowed, so off is the repeat.
  profile_->setRestricted(ManagedRestriction::calling, true);
  ControlReply reply = run("restrict", c.arguments);
  ASSERT_EQ(reply.ok, c.ok) << reply.error;
  if (c.ok) {
    ASSERT_TRUE(reply.result);
    EXPECT_EQ(reply.result->as<std::string>(), std::optional<std::string>(c.text));
  } else {
    EXPECT_EQ(reply.error, c.text);
  }
}

// A repeat still succeeds and differs in its text alone. Anything but one of the three product
// names, in lower case, followed by on or off and no further word gets the usage line.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RestrictCommandTest,
    ::testing::Values(CommandCase{"forbid", {"qalmo", "on"}, true, "qalmo restricted"},
                      CommandCase{"forbid_again", {"calling", "on"}, true, "calling already restricted"},
                      CommandCase{"allow", {"calling", "off"}, true, "calling allowed"},
                      CommandCase{"allow_again", {"pellux", "off"}, true, "pellux already allowed"},
                      CommandCase{"unknown_product", {"mail", "on"}, false, "usage: restrict pellux|calling|qalmo on|off"},
                      CommandCase{"bad_switch", {"qalmo", "yes"}, false, "usage: restrict pellux|calling|qalmo on|off"},
                      CommandCase{"missing_switch", {"qalmo"}, false, "usage: restrict pellux|calling|qalmo on|off"},
                      CommandCase{"extra_word", {"qalmo", "on", "now"}, false,
                                  "usage: restrict pellux|calling|qalmo on|off"},
                      CommandCase{"product_case_matters", {"Qalmo", "on"}, false,
                                  "usage: restrict pellux|calling|qalmo on|off"}),
    [](const ::testing::TestParamInfo<CommandCase>& testInfo) { return std::string(testInfo.param.what); });

TEST_F(ManagedPreferencesTest, CommandsSetAndListTheProfile) {
  ASSERT_TRUE(run("restrict", {"qalmo", "on"}).ok);
  EXPECT_TRUE(profile_->isRestricted(ManagedRestriction::qalmo));
  ControlReply list = run("managed-restrictions", {});
  ASSERT_TRUE(list.ok && list.result);
  const std::optional<hvx::ValueDictionary> shown = list.result->as<hvx::ValueDictionary>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(hvx::Value(*shown).get<std::string>("qalmo"), std::optional<std::string>("YES"));
  EXPECT_EQ(hvx::Value(*shown).get<std::string>("pellux"), std::optional<std::string>("NO"));
  EXPECT_FALSE(run("managed-restrictions", {"now"}).ok);

  // posts_ can still hold the object, but the registered callback now returns null, and the
  // command must answer with an error.
  profile_.reset();
  ControlReply gone = run("restrict", {"qalmo", "off"});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "the management profile is not available");
}

// A product is blocked when the device facts block it or the profile forbids it.
TEST_F(ManagedPreferencesTest, DeviceSupportAddsTheProfileToTheFacts) {
  hvx::test::TemporaryDirectory dir;
  // The file blocks calling and nothing else, so a block on qalmo can come from the profile alone.
  ASSERT_TRUE(hvx::test::writeConfDictionary(dir.path() / "device.plist", {{"callingBlocked", true}}));
  auto store = std::make_shared<platform::DeviceFactsStore>(dir.path() / "device.plist");
  PXDeviceSupport withProfile(store, profile_);
  PXDeviceSupport factsOnly(store);
  // Set after both objects are built, so withProfile has to consult the live profile rather than a
  // copy of its state at construction.
  profile_->setRestricted(ManagedRestriction::qalmo, true);
  EXPECT_TRUE(withProfile.qalmoBlocked());
  EXPECT_FALSE(factsOnly.qalmoBlocked());
  EXPECT_TRUE(withProfile.callingBlocked());
  EXPECT_TRUE(factsOnly.callingBlocked());
  EXPECT_FALSE(withProfile.pelluxBlocked());
  EXPECT_TRUE(withProfile.qalmoSupported()) << "the profile blocks, it does not take support away";
}

}  // namespace
