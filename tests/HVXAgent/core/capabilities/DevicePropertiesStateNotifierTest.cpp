/*
 * Checks the 64-bit state word published for each device: setting bits under a mask, recomputing
 * them from the pairing and the default peer, and posting when the word changes. Fakes supply the
 * pairing and the peer and are installed before the notifier is made. An observer with its own
 * notify instance plays the other process, setting starting words, reading results and counting
 * posts. A test presets the word, starts watching, acts on the notifier and then runs the engine
 * to collect the posts.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/AsciiCase.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr uint64_t kNearby = kHVXDeviceStatePropertiesIsNearby;
constexpr uint64_t kConnected = kHVXDeviceStatePropertiesIsConnected;
constexpr uint64_t kCloud = kHVXDeviceStatePropertiesIsCloudConnected;
// The three bits the notifier manages. The rest of the word may be used by others, and the tests
// expect it to be left alone.
constexpr uint64_t kAll = kNearby | kConnected | kCloud;

// Keeps the case of the ID, so a test has to read a state under the spelling it was first set
// with.
std::string nameFor(const std::string& uniqueID) { return std::string(HVXDeviceStateTokenPrefix) + "-" + uniqueID; }

// The notifier with a fake pairing manager and delivery controller, and an observer on a
// notify instance of its own (as another process) that reads states and counts posts per name.
class DevicePropertiesStateNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // Both fakes go in before makeNotifier() so that the notifier finds them and not the real
    // controllers.
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
    observer_ = platform::SystemNotify::create(root_.path() / "run" / "notify");
    notifier_ = makeNotifier();
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // The notifier as halvixd makes it, over the process's notify names.
  static std::shared_ptr<hvx::core::HVXDevicePropertiesStateNotifier> makeNotifier() {
    return std::make_shared<hvx::core::HVXDevicePropertiesStateNotifier>(platform::SystemNotify::shared());
  }

  // Starts counting the posts of a device's name.
  void watch(const std::string& uniqueID) {
    const std::string name = nameFor(uniqueID);
    // The name is captured by value, because the handler outlives this call.
    tokens_[name] = observer_->registerDispatch(name, platform::Queue::main(),
                                                [this, name](platform::SystemNotify::Token) { ++posts_[name]; });
  }
  // Runs the engine first so that pending posts are counted. The number is the total since
  // watch(), and an ID that was never watched gives 0.
  int posts(const std::string& uniqueID) {
    engine_.runReady();
    return posts_[nameFor(uniqueID)];
  }
  uint64_t state(const std::string& uniqueID) {
    // UINT64_MAX stands for a word that could not be read.
    return observer_->getState(observer_->registerCheck(nameFor(uniqueID))).value_or(UINT64_MAX);
  }
  // Writes the word past the notifier, which therefore has to read the current value and not rely
  // on what it last wrote.
  void setStateFromElsewhere(const std::string& uniqueID, uint64_t value) {
    ASSERT_TRUE(observer_->setState(observer_->registerCheck(nameFor(uniqueID)), value));
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<hvx::test::FakeUTunDeliveryController> delivery_ =
      std::make_shared<hvx::test::FakeUTunDeliveryController>();
  std::shared_ptr<platform::SystemNotify> observer_;
  std::shared_ptr<hvx::core::HVXDevicePropertiesStateNotifier> notifier_;
  std::map<std::string, platform::SystemNotify::Token> tokens_;
  std::map<std::string, int> posts_;
};

struct BitsCase {
  const char* what;
  uint64_t before;  // the published word, possibly with bits another process set
  uint64_t state;
  // Chooses the bits that may change; bits of `state` outside it have no effect.
  uint64_t mask;
  // Equals (before & ~mask) | (state & mask). For ConnectedOff, nearby and connected with
  // connected masked and a state of 0 leaves nearby.
  uint64_t after;
};

class StateBitsTest : public DevicePropertiesStateNotifierTest, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(StateBitsTest, ReplacesOnlyTheMaskedBitsAndPostsOnChange) {
  const BitsCase& c = GetParam();
  setStateFromElsewhere("DEV-1", c.before);
  // Watching starts after the word has been preset, so that only the notifier's own posts are
  // counted.
  watch("DEV-1");
  notifier_->setStateForPropertyDeviceUniqueID(c.state, c.mask, "DEV-1");
  EXPECT_EQ(state("DEV-1"), c.after);
  // Setting bits to the value they already have, or using an empty mask, must not post.
  EXPECT_EQ(posts("DEV-1"), c.after != c.before ? 1 : 0);
}

// Besides plain switching, the cases cover bits set by others. ForeignBitsSurvive starts from
// 0xF00 and ends with 0xF00 plus the three managed bits, and AllCleared keeps the highest bit, so
// the full 64-bit width matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateBitsTest,
    ::testing::Values(BitsCase{"NearbyOn", 0, kNearby, kNearby, kNearby},
                      BitsCase{"NearbyAlreadyOn", kNearby, kNearby, kNearby, kNearby},
                      BitsCase{"ConnectedOff", kNearby | kConnected, 0, kConnected, kNearby},
                      BitsCase{"CloudOnKeepsOthers", kConnected, kCloud, kCloud, kConnected | kCloud},
                      BitsCase{"StateOutsideMaskIgnored", 0, ~uint64_t{0}, kNearby, kNearby},
                      BitsCase{"ForeignBitsSurvive", 0xF00, kAll, kAll, 0xF00 | kAll},
                      BitsCase{"AllCleared", kAll | 0x80000000'00000000, 0, kAll, 0x80000000'00000000},
                      BitsCase{"EmptyMaskChangesNothing", kConnected, kAll, 0, kConnected}),
    [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_F(DevicePropertiesStateNotifierTest, SettingNearbyTwicePostsOnce) {
  watch("DEV-1");
  notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "DEV-1");
  notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "DEV-1");
  EXPECT_EQ(posts("DEV-1"), 1);
  // Repeated once the first post has been heard. Posts not yet heard can be merged into one, so
  // the first count alone would not rule out a second post.
  notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "DEV-1");
  EXPECT_EQ(posts("DEV-1"), 1);
}

TEST_F(DevicePropertiesStateNotifierTest, UniqueIDsDifferingInCaseShareOneEntry) {
  watch("dev-a");
  notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "dev-a");
  // Collects the first post before the next change, as the two could otherwise be heard as one.
  EXPECT_EQ(posts("dev-a"), 1);
  notifier_->setStateForPropertyDeviceUniqueID(kConnected, kConnected, "DEV-A");
  // "DEV-A" found the entry of "dev-a", so both bits ended up in one word under the first
  // spelling.
  EXPECT_EQ(notifier_->numberOfTokens(), 1);
  EXPECT_EQ(state("dev-a"), kNearby | kConnected);
  EXPECT_EQ(posts("dev-a"), 2);
}

TEST_F(DevicePropertiesStateNotifierTest, TableGrowsByTwoWhenFull) {
  EXPECT_EQ(notifier_->notifyArraySize(), 2u);
  for (int i = 0; i < 5; ++i) notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "DEV-" + std::to_string(i));
  EXPECT_EQ(notifier_->numberOfTokens(), 5);
  // Five devices take the table from 2 places to 4 at the third and to 6 at the fifth.
  EXPECT_EQ(notifier_->notifyArraySize(), 6u);
  // Each device is read again to show that growing kept the earlier entries.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(state("DEV-" + std::to_string(i)), kNearby) << i;
}

TEST_F(DevicePropertiesStateNotifierTest, EmptyUniqueIDIsIgnored) {
  notifier_->setStateForPropertyDeviceUniqueID(kNearby, kNearby, "");
  // No entry was made, so an empty ID does not use up a place in the table.
  EXPECT_EQ(notifier_->numberOfTokens(), 0);
}

TEST_F(DevicePropertiesStateNotifierTest, PlaceholderStandsForTheActivePairedDevice) {
  pairing_->setPairedDevices({"WATCH-1"}, "WATCH-1");
  watch("WATCH-1");
  // Passed in lower case to show that the placeholder is recognized whatever its case.
  notifier_->setStateForPropertyDeviceUniqueID(kConnected, kConnected,
                                               hvx::asciiLowercase(HVXDeviceDefaultPairedDeviceUniqueID));
  // The word appears under the active device's own ID, not under the placeholder.
  EXPECT_EQ(state("WATCH-1"), kConnected);
  EXPECT_EQ(posts("WATCH-1"), 1);
}

TEST_F(DevicePropertiesStateNotifierTest, PlaceholderWithoutActivePairedDeviceIsIgnored) {
  // A device is paired but none is active, so the placeholder has nothing to stand for.
  pairing_->setPairedDevices({"WATCH-1"}, std::nullopt);
  notifier_->setStateForPropertyDeviceUniqueID(kConnected, kConnected,
                                               std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  EXPECT_EQ(notifier_->numberOfTokens(), 0);
}

struct RecomputeCase {
  const char* what;
  bool connected;
  bool nearby;
  // Covers the managed bits only; the test adds the foreign bit 0x100 itself.
  uint64_t expected;
};

class RecomputeTest : public DevicePropertiesStateNotifierTest, public ::testing::WithParamInterface<RecomputeCase> {};

TEST_P(RecomputeTest, ActivePairedDeviceTakesTheDefaultPeerStates) {
  const RecomputeCase& c = GetParam();
  pairing_->setPairedDevices({"WATCH-1"}, "WATCH-1");
  // The default peer's two states are the only source for the nearby and connected bits here.
  delivery_->setDefaultPeer(c.connected, c.nearby);
  // The cloud bit must go, as a recomputation replaces all managed bits, while 0x100 must stay. In
  // the Both case the word ends as connected, nearby and 0x100.
  setStateFromElsewhere("watch-1", kCloud | 0x100);
  // The active device is registered as "WATCH-1", so this spelling also shows that the comparison
  // ignores case.
  notifier_->updateStateForDeviceWithUniqueID("watch-1");
  EXPECT_EQ(state("watch-1"), c.expected | 0x100);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecomputeTest,
                         ::testing::Values(RecomputeCase{"Neither", false, false, 0},
                                           RecomputeCase{"Connected", true, false, kConnected},
                                           RecomputeCase{"Nearby", false, true, kNearby},
                                           RecomputeCase{"Both", true, true, kConnected | kNearby}),
                         [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_F(DevicePropertiesStateNotifierTest, RecomputingAnotherDeviceClearsItsBits) {
  pairing_->setPairedDevices({"WATCH-1", "WATCH-2"}, "WATCH-1");
  // These states belong to the active device, WATCH-1, and must not be applied to WATCH-2.
  delivery_->setDefaultPeer(true, true);
  notifier_->setStateForPropertyDeviceUniqueID(kAll, kAll, "WATCH-2");
  watch("WATCH-2");
  notifier_->updateStateForDeviceWithUniqueID("WATCH-2");
  EXPECT_EQ(state("WATCH-2"), 0u);
  EXPECT_EQ(posts("WATCH-2"), 1);
  // The word is already 0, so recomputing it again changes nothing and posts nothing.
  notifier_->updateStateForDeviceWithUniqueID("WATCH-2");
  EXPECT_EQ(posts("WATCH-2"), 1);
}

// The placeholder names the active paired device here too, so recomputing it does not clear
// the bits of the device it stands for.
TEST_F(DevicePropertiesStateNotifierTest, RecomputingThePlaceholderUsesTheActiveDevice) {
  pairing_->setPairedDevices({"WATCH-1"}, "WATCH-1");
  delivery_->setDefaultPeer(true, false);
  // The placeholder has to be resolved before the comparison with the active device; otherwise it
  // would count as another device and get 0.
  notifier_->updateStateForDeviceWithUniqueID(std::string(HVXDeviceDefaultPairedDeviceUniqueID));
  EXPECT_EQ(state("WATCH-1"), kConnected);
}

TEST_F(DevicePropertiesStateNotifierTest, WithoutPairingManagerNoDeviceIsActive) {
  // Drops the fakes from SetUp(), so the delivery controller has to be installed again below.
  hvx::Instances::resetForTesting();
  // A factory that returns null puts the notifier in a process without a pairing manager.
  hvx::Instances::installFactoryForTesting<HVXPairingManager>([] { return std::shared_ptr<HVXPairingManager>(); });
  hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
  // Both peer states are on, so a result of 0 shows that they are not used when no device is
  // active.
  delivery_->setDefaultPeer(true, true);
  // Made anew so that it works with the instances installed just above.
  notifier_ = makeNotifier();
  setStateFromElsewhere("WATCH-1", kConnected);
  notifier_->updateStateForDeviceWithUniqueID("WATCH-1");
  EXPECT_EQ(state("WATCH-1"), 0u);
}

}  // namespace
