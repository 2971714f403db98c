#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/entry/UTunDeliveryEventsAdapter.h"
#include "HVXAgent/entry/UTunOTRNegotiationAdapter.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"

namespace {

const std::string kPairingEventsDefault = std::string(kHVXDefaultPairedDeviceID);

class PairingEventsPairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  int removals = 0;
  bool removedOnMain = false;
  const HVXPairingManagerDelegate* removed = nullptr;
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return false; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string&, const std::string&, const std::string&, uint32_t, uint32_t, uint32_t, uint16_t, uint64_t,
      const std::string&) override {
    return true;
  }
  void removeDelegate(const HVXPairingManagerDelegate* delegate) override {
    ++removals;
    removed = delegate;
    removedOnMain = platform::Queue::main().isCurrent();
  }
};

using PairingEventsOTRController = hvx::tunneldelivery::testing::RecordingOTRController;

class PairingEventsDelivery final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::vector<bool> enables;
  void enableConnectionForDefaultPairedDevice(bool enabled) override { enables.push_back(enabled); }
};

struct PairingEventsOpen {
  bool completed = false;
  int64_t code = 0;
};

// The fixture's record with a control channel and its link down, under `cbuuid`; the pairing
// manager, OTR controller and delivery controller are the test's.
class UTunPairingEventsFixture : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXOTRController>(otr_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(delivery_);
    // The daemon's adapters carry the tunnel's word up to the fakes above.
    hvx::Instances::installForTesting<HVXUTunOTRNegotiation>(std::make_shared<hvx::entry::UTunOTRNegotiationAdapter>());
    hvx::Instances::installForTesting<HVXUTunDeliveryEvents>(std::make_shared<hvx::entry::UTunDeliveryEventsAdapter>());
    record_->linkManagerConnected = false;
  }
  void placeRecordUnder(const std::string& cbuuid) {
    controller_->removeDeviceConnectionInfoForCbuuid(record_->cbuuid);
    record_->cbuuid = cbuuid;
    record_->controlChannel = HVXUTunControlChannel::create(record_->deviceUniqueID, cbuuid, nullptr);
    controller_->setDeviceConnectionInfoForTesting(cbuuid, record_);
  }
  void openWaiting(PairingEventsOpen& result) {
    hvx::ValueDictionary options;
    options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(record_->cbuuid));
    options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(record_->deviceUniqueID));
    options.set("account", hvx::Value(std::string("acct")));
    options.set("service", hvx::Value(std::string("com.example.pairing")));
    options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(std::string("waiting")));
    options.set(std::string(HVXOpenSocketOptionClientIDKey), hvx::Value(std::string("client-p")));
    controller_->openSocketWithOptionsQueueCompletionHandler(
        options, platform::Queue::main(),
        [&result](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                  uint16_t, int, const std::optional<HVXError>& error) {
          result.completed = true;
          result.code = error ? error->code() : 0;
        });
  }
  void run() {
    for (int i = 0; i < 4; ++i) engine_.runReady();
  }
  // Both identities of a pairing made by the test.
  static hvx::tunnel::UTunDefaultPairedDeviceOptions madeOptions() {
    CRNError error;
    hvx::tunnel::UTunDefaultPairedDeviceOptions options;
    options.localIdentity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    options.remoteIdentity =
        CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error), &error);
    return options;
  }

  std::shared_ptr<PairingEventsPairingManager> pairing_ = std::make_shared<PairingEventsPairingManager>();
  std::shared_ptr<PairingEventsOTRController> otr_ = std::make_shared<PairingEventsOTRController>();
  std::shared_ptr<PairingEventsDelivery> delivery_ = std::make_shared<PairingEventsDelivery>();
};

}  // namespace

// The first options protect the channel (one EncryptControlChannel ahead of the normal queue);
// an update without options changes nothing; once paired locally an update, added or updated
// alike, takes the controller off the pairing manager on the main queue.
TEST_F(UTunPairingEventsFixture, PairedDeviceUpdatesPairTheChannelOnceThenUnregister) {
  placeRecordUnder(kPairingEventsDefault);
  HVXUTunControlChannel& channel = *record_->controlChannel;
  controller_->applyDefaultPairedDeviceOptions(std::nullopt);
  EXPECT_FALSE(channel.isDefaultPairedDevicePairedLocally);
  EXPECT_EQ(channel.priorityQueueCountForTesting(), 0u);

  auto options = madeOptions();
  ASSERT_TRUE(options.localIdentity && options.remoteIdentity);
  controller_->applyDefaultPairedDeviceOptions(options);
  EXPECT_TRUE(channel.isDefaultPairedDevicePairedLocally);
  EXPECT_EQ(channel.priorityQueueCountForTesting(), 1u);
  EXPECT_EQ(pairing_->removals, 0);

  struct Case {
    const char* name;
    bool viaAdd;
  };
  const Case cases[] = {{"didAddPairedDevice", true}, {"didUpdatePairedDevice", false}};
  int expectedRemovals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.viaAdd) {
      controller_->didAddPairedDevice(std::nullopt);
    } else {
      controller_->didUpdatePairedDevice(std::nullopt);
    }
    run();
    EXPECT_EQ(pairing_->removals, ++expectedRemovals);
    EXPECT_TRUE(pairing_->removedOnMain);
    EXPECT_EQ(pairing_->removed, static_cast<HVXPairingManagerDelegate*>(controller_.get()));
    EXPECT_EQ(channel.priorityQueueCountForTesting(), 1u) << "a paired channel is not asked to encrypt again";
  }
}

// Without identities an added or updated device leaves an unpaired channel as it is, and an update
// with no default paired device record does nothing.
TEST_F(UTunPairingEventsFixture, UpdatesWithoutIdentitiesOrRecordChangeNothing) {
  controller_->didUpdatePairedDevice(std::nullopt);  // the record is another device's
  run();
  placeRecordUnder(kPairingEventsDefault);
  controller_->didAddPairedDevice(std::nullopt);
  controller_->didUpdatePairedDevice(std::nullopt);
  run();
  EXPECT_FALSE(record_->controlChannel->isDefaultPairedDevicePairedLocally);
  EXPECT_EQ(record_->controlChannel->priorityQueueCountForTesting(), 0u);
  EXPECT_EQ(pairing_->removals, 0);
}

// The tear-down acts on the default paired device's channel whatever device it names; the next
// options pair it again.
TEST_F(UTunPairingEventsFixture, TearDownClearsTheDefaultChannelsPairingWhateverItNames) {
  placeRecordUnder(kPairingEventsDefault);
  controller_->applyDefaultPairedDeviceOptions(madeOptions());
  controller_->tearDownEncryptionForDeviceUniqueIDCbuuid("someone-else", std::string("other-cbuuid"));
  run();
  EXPECT_FALSE(record_->controlChannel->isDefaultPairedDevicePairedLocally);
  controller_->applyDefaultPairedDeviceOptions(madeOptions());
  EXPECT_TRUE(record_->controlChannel->isDefaultPairedDevicePairedLocally);
  EXPECT_EQ(pairing_->removals, 0);
}

namespace {

struct PairingEventsObliterationCase {
  const char* name;
  std::string recordUnder;
  std::string obliterated;
  bool dropped;
  bool isDefault;
};

class UTunPairingEventsObliterationTest : public UTunPairingEventsFixture,
                                          public ::testing::WithParamInterface<PairingEventsObliterationCase> {};

}  // namespace

// Obliteration drops the named device's state: its waiting open ends with 5204, its interface and
// record go; only the default paired device's also disables its delivery connections and tells
// the link manager. An unknown identifier still gets its completion.
TEST_P(UTunPairingEventsObliterationTest, DropsTheDeviceAndCompletes) {
  const PairingEventsObliterationCase& c = GetParam();
  placeRecordUnder(c.recordUnder);
  PairingEventsOpen waiting;
  openWaiting(waiting);
  run();
  ASSERT_FALSE(waiting.completed);
  std::optional<bool> completed;
  controller_->obliterateConnectionInfoForCbuuidCompletionBlockCompletionQueue(
      c.obliterated, [&completed](bool done) { completed = done; }, platform::Queue::main());
  run();
  EXPECT_EQ(completed, std::optional<bool>(true));
  EXPECT_EQ(waiting.completed, c.dropped);
  if (c.dropped) {
    EXPECT_EQ(waiting.code, 5204);
    EXPECT_FALSE(vif_->isValid()) << "the interface stays";
    EXPECT_EQ(controller_->deviceConnectionInfoForCbuuid(c.recordUnder), nullptr);
  } else {
    EXPECT_TRUE(vif_->isValid());
    EXPECT_NE(controller_->deviceConnectionInfoForCbuuid(c.recordUnder), nullptr);
  }
  EXPECT_EQ(delivery_->enables, c.isDefault ? std::vector<bool>{false} : std::vector<bool>{});
  const auto& calls = wire_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "obliterateConnectionInfo"), c.isDefault ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UTunPairingEventsObliterationTest,
    ::testing::Values(
        PairingEventsObliterationCase{"DefaultPairedDevice", kPairingEventsDefault, kPairingEventsDefault, true, true},
        PairingEventsObliterationCase{"AnotherDevice", "other-device", "other-device", true, false},
        PairingEventsObliterationCase{"UnknownIdentifier", "other-device", "nobody", false, false}),
    [](const ::testing::TestParamInfo<PairingEventsObliterationCase>& param) { return std::string(param.param.name); });

// The shorter forms obliterate the default paired device; with the completion on its queue.
TEST_F(UTunPairingEventsFixture, ShorterObliterationFormsNameTheDefaultPairedDevice) {
  placeRecordUnder(kPairingEventsDefault);
  std::optional<bool> completed;
  controller_->obliterateConnectionInfoWithCompletionBlockCompletionQueue([&completed](bool done) { completed = done; },
                                                                          platform::Queue::main());
  run();
  EXPECT_EQ(completed, std::optional<bool>(true));
  EXPECT_EQ(controller_->deviceConnectionInfoForCbuuid(kPairingEventsDefault), nullptr);
  controller_->obliterateConnectionInfo();  // no record left, no completion: only the link manager hears
  run();
  const auto& calls = wire_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "obliterateConnectionInfo"), 2);
}

// OTR messages go out on the default device's channel while its link is up; while it is down the
// negotiation is held (its token suspended) and a suspend message is just dropped. The first
// connect resumes what was held; a second connect in a row does not resume again.
TEST_F(UTunPairingEventsFixture, OTRRelayFollowsTheLink) {
  placeRecordUnder(kPairingEventsDefault);
  HVXUTunControlChannel& channel = *record_->controlChannel;
  channel.disableEncryption = true;  // the normal queue shows the messages as they go
  controller_->sendOTRNegotiationMessageNegotiationCountNegotiationData("tok-1", 3, {1, 2, 3});
  controller_->sendSuspendOTRNegotiationMessage("tok-2");
  run();
  EXPECT_EQ(channel.normalQueueCountForTesting(), 0u);
  EXPECT_EQ(otr_->suspended, std::vector<std::string>{"tok-1"});

  controller_->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, kPairingEventsDefault);
  controller_->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, kPairingEventsDefault);
  EXPECT_EQ(otr_->resumes, 1);

  controller_->sendOTRNegotiationMessageNegotiationCountNegotiationData("tok-1", 4, {9});
  controller_->sendSuspendOTRNegotiationMessage("tok-2");
  run();
  ASSERT_EQ(channel.normalQueueCountForTesting(), 2u);
  EXPECT_EQ(channel.normalQueueForTesting()[0][0], UTCMType_OTRNegotiation);
  EXPECT_EQ(channel.normalQueueForTesting()[1][0], UTCMType_SuspendOTRNegotiation);
  EXPECT_EQ(otr_->suspended.size(), 1u);
}

// The paired-device forwards reach the link manager in order; without a link manager they only
// log, and the obliteration answers that it could not forget anything.
TEST_F(UTunPairingEventsFixture, PairedDeviceForwardsReachTheLinkManager) {
  controller_->addPairedDevice("bt-1");
  controller_->connectPairedDevice("bt-1");
  controller_->deletePairedDevice("bt-1");
  controller_->startLocalSetup();
  run();
  EXPECT_EQ(wire_->calls(), (std::vector<std::string>{"addPairedDevice bt-1", "connectPairedDevice bt-1",
                                                       "deletePairedDevice bt-1", "startLocalSetup"}));

  hvx::tunnel::UTunControllerDependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeLinkManager = [](std::weak_ptr<HVXLinkDelegate>) { return std::shared_ptr<HVXLinkManager>(); };
  dependencies.isInternalInstall = [] { return true; };
  auto bare = hvx::tunnel::UTunController::create(std::move(dependencies));
  ASSERT_TRUE(bare);
  ASSERT_FALSE(bare->linkManager());
  std::optional<bool> completed;
  bare->addPairedDevice("bt-1");
  bare->startLocalSetup();
  bare->obliterateConnectionInfoWithCompletionBlockCompletionQueue([&completed](bool done) { completed = done; },
                                                                   platform::Queue::main());
  run();
  EXPECT_EQ(completed, std::optional<bool>(false)) << "answered, with the failure";
  EXPECT_TRUE(delivery_->enables.empty());
}
