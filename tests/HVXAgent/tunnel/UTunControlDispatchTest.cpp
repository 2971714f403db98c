/*
 * Drives a tunnel controller with control messages and channel events and checks the effects in
 * its device records, the pairing, OTR and delivery fakes, and the log. The fixture installs fakes
 * and adapters first, then creates the controller and gives it two records, one for the default
 * paired device and one for another device; several tests send both the same thing to show that
 * they are treated differently. Controller calls go through a synchronous block on the transport
 * thread, and the work they leave behind runs when a test turns the engine by hand. Retry timing
 * is shared beyond one controller, so the test that uses it resets it around each part.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdlib>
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
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunnel/UTunTestSupport.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::tunnel::UTunController;

// The part of a pairing update that the tests compare. The product version, product name and
// compatibility versions are left out.
struct DispatchTestHelloUpdate {
  std::string buildVersion;
  uint32_t protocol = 0;
  uint64_t capabilityFlags = 0;
  std::string deviceUniqueID;
};

// Answers as if nothing were paired and no keys existed, while still recording each update it is
// handed. An entry in updates therefore shows that a hello travelled from the controller through
// to pairing.
class DispatchTestPairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::vector<DispatchTestHelloUpdate> updates;
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return false; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string& buildVersion, const std::string&, const std::string&, uint32_t protocol, uint32_t, uint32_t,
      uint16_t, uint64_t capabilityFlags, const std::string& deviceUniqueID) override {
    updates.push_back({buildVersion, protocol, capabilityFlags, deviceUniqueID});
    return true;
  }
};

using DispatchTestOTRController = hvx::tunneldelivery::testing::RecordingOTRController;

// The Velith lock as the tunnel controller reaches it: the pending candidate the test names, and
// each lock and try of the next candidate asked for ("lock <unique ID> <identifier>", "next
// <identifier>").
class DispatchTestDeliveryController final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  std::optional<std::string> pendingVelithPeerID(const std::string& identifier) const override {
    // With both fields at their defaults no identifier has a candidate. A test must set pendingFor
    // as well as pending, or the candidate stays hidden.
    return identifier == pendingFor ? pending : std::nullopt;
  }
  void lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) override {
    calls.push_back("lock " + deviceUniqueID + " " + cbUUID);
  }
  void tryNextVelithPeer(const std::string& btUUID) override { calls.push_back("next " + btUUID); }

  std::string pendingFor;
  std::optional<std::string> pending;
  // Locks and tries share one list, so a comparison checks their order and also catches a call
  // that was not expected.
  std::vector<std::string> calls;
};

const std::string kDispatchTestOtherCbuuid = "8C1E2A00-0000-4000-8000-00000000000A";
// peerHello writes this same ID into its message, whichever channel the message is later delivered
// on.
const std::string kDispatchTestOtherUniqueID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class UTunControlDispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    // The fakes go in before the controller is created, so anything it looks up during creation
    // already finds them.
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<HVXOTRController>(otr_);
    // The daemon's adapters carry the tunnel's word up to the fakes above.
    hvx::Instances::installForTesting<HVXUTunOTRNegotiation>(std::make_shared<hvx::entry::UTunOTRNegotiationAdapter>());
    hvx::Instances::installForTesting<HVXUTunDeliveryEvents>(std::make_shared<hvx::entry::UTunDeliveryEventsAdapter>());
    controller_ = UTunController::create(dependencies_.make(std::make_shared<platform::FakeVirtualInterfaceFactory>()));
    ASSERT_TRUE(controller_);
    defaultRecord_ = addRecord(std::string(kHVXDefaultPairedDeviceID), std::string(HVXDeviceDefaultPairedDeviceUniqueID));
    otherRecord_ = addRecord(kDispatchTestOtherCbuuid, kDispatchTestOtherUniqueID);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use both records and
    // their channels without checking for null.
    ASSERT_TRUE(defaultRecord_ && defaultRecord_->controlChannel);
    ASSERT_TRUE(otherRecord_ && otherRecord_->controlChannel);
  }
  void TearDown() override {
    // The controller goes first, while the fakes are still installed for anything its teardown may
    // look up.
    controller_.reset();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }
  // A record with a control channel of its own (no socket), as device setup makes it.
  HVXDeviceConnectionInfo* addRecord(const std::string& cbuuid, const std::string& uniqueID) {
    auto record = std::make_shared<HVXDeviceConnectionInfo>();
    record->cbuuid = cbuuid;
    record->deviceUniqueID = uniqueID;
    // The first four characters of the identifier tell the names apart: the other device gets
    // "utun-8C1E".
    record->vifName = "utun-" + cbuuid.substr(0, 4);
    record->controlChannel = HVXUTunControlChannel::create(uniqueID, cbuuid, nullptr);
    controller_->setDeviceConnectionInfoForTesting(cbuuid, record);
    // The caller gets a borrowed pointer. The local shared owner ends here, so the record lives
    // only as long as the controller keeps it.
    return record.get();
  }
  // Blocks until the body has run, which is why callers can capture locals by reference and read
  // results straight afterwards. A cancelled block skips the body without reporting it, and the
  // test then sees unchanged state.
  template <typename F>
  void onTransport(F body) {
    HVXTransportThreadAddSyncBlock([&](bool cancelled) {
      if (!cancelled) body();
    });
  }
  // Hands over the raw message as if it came from the channel with this identifier. The repeated
  // rounds let work that was queued by earlier work run too; a longer chain of hops would need
  // more than six.
  void deliver(const std::vector<uint8_t>& message, const std::string& cbuuid) {
    onTransport([&] { controller_->receiveControlChannelMessageFromCbuuidDeviceUniqueID(message, cbuuid, std::nullopt); });
    for (int i = 0; i < 6; ++i) engine_.runReady();
  }
  // Counts matching records, not occurrences, so a record holding the text twice adds one. The
  // sink is not cleared within a test, so counts add up from SetUp onwards.
  size_t logLines(const std::string& text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }
  // Builds an encoded hello in which only the flags vary between callers. Fields not set here keep
  // the defaults of UTunHello.
  static std::vector<uint8_t> peerHello(uint64_t flags) {
    UTunHello hello;
    hello.controlChannelVersion = "4";
    hello.productBuildVersion = "31A42";
    hello.pairingProtocolVersion = 9;
    hello.instanceID = UTunControlUUID{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    hello.capabilityFlags = flags;
    hello.deviceUniqueID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    return UTunBuildHello(hello);
  }

  // Declared first and so destroyed last: the members below may still refer to the engine while
  // they go.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-utun-dispatch"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Must follow log_, which its initializer reads; members are built in declaration order.
  hvx::ScopedLogSink scopedLog_{log_};
  hvx::test::tunnel::UTunTestDependencies dependencies_;
  std::shared_ptr<DispatchTestPairingManager> pairing_ = std::make_shared<DispatchTestPairingManager>();
  std::shared_ptr<DispatchTestOTRController> otr_ = std::make_shared<DispatchTestOTRController>();
  std::shared_ptr<UTunController> controller_;
  // Borrowed from the controller. Both pointers dangle once controller_ is reset, so a test that
  // replaces the controller has to clear them.
  HVXDeviceConnectionInfo* defaultRecord_ = nullptr;
  HVXDeviceConnectionInfo* otherRecord_ = nullptr;
};

}  // namespace

TEST_F(UTunControlDispatchFixture, HelloFillsTheRecordAndCacheAndReachesPairingOnlyForTheDefaultDevice) {
  // The other device goes first, so the empty update list below proves that its hello stopped
  // short of pairing, and the single update later can only come from the default device.
  deliver(peerHello(255), kDispatchTestOtherCbuuid);
  EXPECT_EQ(controller_->controlChannelVersionForCbuuid(kDispatchTestOtherCbuuid), std::optional<std::string>("4"));
  EXPECT_EQ(otherRecord_->capabilityFlags, 255u);
  EXPECT_EQ(otherRecord_->instanceID[0], 9);
  // The checksum setting follows the hello: it is on after flags 255 here and off after flags 0x01
  // below.
  EXPECT_TRUE(otherRecord_->controlChannel->checksumEnabled);
  EXPECT_TRUE(pairing_->updates.empty());

  deliver(peerHello(0x01), std::string(kHVXDefaultPairedDeviceID));
  EXPECT_EQ(defaultRecord_->controlChannelVersion, std::optional<std::string>("4"));
  EXPECT_FALSE(defaultRecord_->controlChannel->checksumEnabled);
  ASSERT_EQ(pairing_->updates.size(), 1u);
  EXPECT_EQ(pairing_->updates[0].buildVersion, "31A42");
  EXPECT_EQ(pairing_->updates[0].protocol, 9u);
  EXPECT_EQ(pairing_->updates[0].capabilityFlags, 0x01u);
  // This is the ID peerHello put in the message, so the update passes on what the peer said about
  // itself.
  EXPECT_EQ(pairing_->updates[0].deviceUniqueID, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

TEST_F(UTunControlDispatchFixture, OwnHelloCarriesVersionFourFlags255AndTheRecordsInstance) {
  std::vector<uint8_t> hello;
  onTransport([&] { hello = controller_->buildHelloForDeviceConnectionInfo(*defaultRecord_); });
  // Reading the bytes back with the decoder checks the encoded form, not just the values the
  // controller started from.
  const UTunHelloReadResult read = UTunReadHello(hello);
  EXPECT_EQ(read.hello.controlChannelVersion, std::optional<std::string>("4"));
  EXPECT_EQ(read.hello.capabilityFlags, std::optional<uint64_t>(255));
  EXPECT_EQ(read.hello.serviceMinCompatibilityVersion, std::optional<uint16_t>(3));
  EXPECT_EQ(read.hello.instanceID, std::optional<UTunControlUUID>(defaultRecord_->selfInstanceID()));
}

// Each case sends one message whose first byte is the type, 11, and whose second holds the flags.
// The starting state decides the outcome: {11, 1} leaves an unpaired end silent but makes a paired
// end queue one reply, and {11, 3} turns encryption on unless it is on already, when even the
// remote pairing flag stays untouched.
TEST_F(UTunControlDispatchFixture, EncryptControlChannelByFlagsAndState) {
  CRNError error;
  auto local = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
  // The peer is a second, separate identity reduced to its public half, so the channel holds its
  // own full identity and only the public one of the other end.
  auto remote = CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error), &error);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool pairedLocally;
    bool encrypting;
    bool expectRemote;
    bool expectEncrypting;
    // Length of the priority queue afterwards. The channel has no socket, so a reply stays there
    // to be counted.
    size_t expectQueued;
  };
  const std::vector<Case> cases{
      {"flags 1 to an unpaired end", {11, 1}, false, false, true, false, 0},
      {"flags 1 to a paired end is answered with 3", {11, 1}, true, false, true, false, 1},
      {"flags 3 switches to protection", {11, 3}, true, false, true, true, 0},
      {"ignored once protecting", {11, 3}, true, true, false, true, 0},
      {"missing flags", {11}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case keeps the remote pairing flag and the queue of one case from
    // leaking into the next.
    auto channel = HVXUTunControlChannel::create(std::string(HVXDeviceDefaultPairedDeviceUniqueID),
                                                 std::string(kHVXDefaultPairedDeviceID), nullptr);
    channel->setDefaultPairedDeviceIdentities(local, remote);
    channel->isDefaultPairedDevicePairedLocally = c.pairedLocally;
    channel->isDefaultPairedDeviceEncrypting = c.encrypting;
    // The message is delivered by identifier and reaches the channel through the record, so the
    // new channel must be put there before deliver.
    defaultRecord_->controlChannel = channel;
    deliver(c.message, std::string(kHVXDefaultPairedDeviceID));
    EXPECT_EQ(channel->isDefaultPairedDevicePairedRemotely, c.expectRemote);
    EXPECT_EQ(channel->isDefaultPairedDeviceEncrypting, c.expectEncrypting);
    EXPECT_EQ(channel->priorityQueueCountForTesting(), c.expectQueued);
  }
}

TEST_F(UTunControlDispatchFixture, OTRMessagesAreTakenOnlyFromTheDefaultDevicesChannel) {
  const auto negotiation = *UTunBuildOTRNegotiation("tok", 1, std::vector<uint8_t>{1, 2});
  const auto suspension = *UTunBuildSuspendOTRNegotiation("tok");
  // The same bytes go to the wrong channel first. The lists must still be empty before the default
  // device sends them, so the later counts of one belong to that device alone.
  deliver(negotiation, kDispatchTestOtherCbuuid);
  deliver(suspension, kDispatchTestOtherCbuuid);
  EXPECT_TRUE(otr_->negotiations.empty());
  EXPECT_TRUE(otr_->suspended.empty());
  deliver(negotiation, std::string(kHVXDefaultPairedDeviceID));
  deliver(suspension, std::string(kHVXDefaultPairedDeviceID));
  EXPECT_EQ(otr_->negotiations.size(), 1u);
  EXPECT_EQ(otr_->suspended.size(), 1u);
}

TEST_F(UTunControlDispatchFixture, EmptyAndUnknownTypesAreDroppedWithTheirLine) {
  // An empty message has no type byte to read, so it is dropped by size before any type is looked
  // at.
  deliver({}, kDispatchTestOtherCbuuid);
  EXPECT_EQ(logLines("control message too small"), 1u);
  // Three bytes each, so these pass the size check and are refused for their type. One line per
  // message gives the count of three.
  for (uint8_t type : {0, 13, 200}) deliver({type, 1, 2}, kDispatchTestOtherCbuuid);
  EXPECT_EQ(logLines("got invalid control message"), 3u);
  EXPECT_FALSE(controller_->controlChannelVersionForCbuuid(kDispatchTestOtherCbuuid));
}

TEST_F(UTunControlDispatchFixture, FailedOpensRetryOnTheGrowingDelayAndTheDefaultDeviceEndsTheDaemonAfter30s) {
  // The delay lives outside the controller, so a value left by an earlier test would shift every
  // step below.
  hvx::tunnel::utunResetControlChannelBackoffForTesting();
  std::vector<int> exits;
  const auto savedHook = hvx::tunnel::utunControlChannelExitHook();
  // The replacement records the status and returns, so the test process survives the exit. It
  // refers to the local vector and must be taken out again before this test returns.
  hvx::tunnel::utunControlChannelExitHook() = [&exits](int status) { exits.push_back(status); };
  // No interface holds these addresses: every bind fails.
  for (HVXDeviceConnectionInfo* record : {defaultRecord_, otherRecord_}) {
    // The bytes set below form an address in the IPv6 range reserved for documentation, which is
    // why no interface is expected to hold it.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[0] = 0x20;
    address.sin6_addr.s6_addr[1] = 0x01;
    address.sin6_addr.s6_addr[2] = 0x0d;
    address.sin6_addr.s6_addr[3] = 0xb8;
    address.sin6_addr.s6_addr[15] = 7;
    record->localSA = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
    address.sin6_addr.s6_addr[15] = 8;
    record->remoteSA = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
  }
  // Another device retries for ever with the shared delay.
  onTransport([&] { controller_->startControlChannelWithDevice(*otherRecord_); });
  // The first open has failed by now. Its retry is due after 4 s, while the delay read here is
  // already the one for the retry after that, 6.
  std::vector<int64_t> delays{hvx::tunnel::utunControlChannelRetryDelayForTesting()};
  // Each delay is one and a half times the last, rounded down, until it stays at 63: 9 gives 13,
  // 13 gives 19, 42 gives 63.
  const std::vector<int64_t> expected{6, 9, 13, 19, 28, 42, 63, 63, 63};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The wait is the delay read one step earlier. Step 0 waits 4 s and then reads 9, step 1 waits
    // 6 s and reads 13, step 2 waits 9 s and reads 19.
    engine_.advance(static_cast<double>(i == 0 ? 4 : expected[i - 1]));
    for (int k = 0; k < 4; ++k) engine_.runReady();
    delays.push_back(hvx::tunnel::utunControlChannelRetryDelayForTesting());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{6, 9, 13, 19, 28, 42, 63, 63, 63, 63}));
  // By now 247 s have passed, far beyond the 30 s that end the daemon for the default device, and
  // no exit was asked for.
  EXPECT_TRUE(exits.empty());

  // The default paired device: failures at 0, 4, 10, 19 and 32 s; the fifth ends the daemon.
  const HVXSockAddrWrapper unboundLocal = defaultRecord_->localSA;
  // The addresses are copied out first because the reset below releases the record that holds
  // them.
  const HVXSockAddrWrapper unboundRemote = defaultRecord_->remoteSA;
  controller_.reset();  // its records go with it
  defaultRecord_ = otherRecord_ = nullptr;
  // Starts the second part from the 4 s delay again; otherwise it would carry on at 63.
  hvx::tunnel::utunResetControlChannelBackoffForTesting();
  controller_ = UTunController::create(dependencies_.make(std::make_shared<platform::FakeVirtualInterfaceFactory>()));
  auto record = std::make_shared<HVXDeviceConnectionInfo>();
  record->cbuuid = std::string(kHVXDefaultPairedDeviceID);
  record->localSA = unboundLocal;
  record->remoteSA = unboundRemote;
  record->controlChannel = HVXUTunControlChannel::create(std::string(HVXDeviceDefaultPairedDeviceUniqueID),
                                                         record->cbuuid, nullptr);
  controller_->setDeviceConnectionInfoForTesting(record->cbuuid, record);
  onTransport([&] { controller_->startControlChannelWithDevice(*record); });
  // These waits reach the failures at 4, 10 and 19 s, all within the 30 s limit, so no exit may be
  // recorded yet.
  for (double wait : {4.0, 6.0, 9.0}) {
    engine_.advance(wait);
    for (int k = 0; k < 4; ++k) engine_.runReady();
    EXPECT_TRUE(exits.empty()) << wait;
  }
  // Moves from 19 to 32 s, to the first failure past the limit. The list must then hold exactly
  // one failure status.
  engine_.advance(13);
  for (int k = 0; k < 4; ++k) engine_.runReady();
  EXPECT_EQ(exits, std::vector<int>{EXIT_FAILURE});
  hvx::tunnel::utunControlChannelExitHook() = savedHook;
  hvx::tunnel::utunResetControlChannelBackoffForTesting();
}

TEST_F(UTunControlDispatchFixture, HookOneFailsTheDefaultChannelAndClearsItsNormalQueue) {
  // The fixture's channels have no callback. This one reports to the controller, so the simulated
  // failure comes back by way of controlChannelReceived and can reset the queues.
  defaultRecord_->controlChannel = HVXUTunControlChannel::create(
      std::string(HVXDeviceDefaultPairedDeviceUniqueID), std::string(kHVXDefaultPairedDeviceID),
      [this](const std::optional<std::vector<uint8_t>>& message, bool resetAll, bool failed, bool corrupt) {
        controller_->controlChannelReceived(std::string(kHVXDefaultPairedDeviceID), std::nullopt, message, resetAll,
                                            failed, corrupt);
      });
  // Without a socket nothing is sent, so the default device starts with one message in each queue
  // and the other device with one normal message.
  defaultRecord_->controlChannel->sendMessage(std::vector<uint8_t>{3, 1});
  defaultRecord_->controlChannel->sendPriorityMessage(std::vector<uint8_t>{11, 1});
  otherRecord_->controlChannel->sendMessage(std::vector<uint8_t>{3, 2});
  ASSERT_TRUE(QLSetDomainIntForKey(hvx::tunnel::kUTunSettingsDomain, "customTest", 1));
  // The stored value takes effect through this reload, so it has to be written first.
  controller_->reloadSettings();
  for (int i = 0; i < 6; ++i) engine_.runReady();
  EXPECT_EQ(logLines("control channel simulating decryption failure"), 1u);
  // Reset all: the normal queue goes, the priority queue stays; the other device is untouched.
  EXPECT_EQ(defaultRecord_->controlChannel->normalQueueCountForTesting(), 0u);
  EXPECT_EQ(defaultRecord_->controlChannel->priorityQueueCountForTesting(), 1u);
  EXPECT_EQ(otherRecord_->controlChannel->normalQueueCountForTesting(), 1u);
}

// A Velith device's channel: a message that came locks its candidate; one that failed to decrypt
// lets the next candidate of the identifier try, but only when the channel's device is the one
// pending there (a failure of any other device, or of the default paired device, changes nothing).
TEST_F(UTunControlDispatchFixture, AVelithChannelThatFailsToDecryptLetsTheNextCandidateTry) {
  auto delivery = std::make_shared<DispatchTestDeliveryController>();
  // Installed after the controller and the adapters were made, so the test depends on their
  // looking the delivery controller up when an event arrives.
  hvx::Instances::installForTesting<::HVXUTunDeliveryController>(delivery);
  struct Case {
    const char* name;
    std::string cbuuid;
    std::optional<std::string> pending;  // the candidate pending for the identifier
    bool message;
    bool decryptionFailed;
    std::vector<std::string> calls;
  };
  const std::string defaultCbuuid(kHVXDefaultPairedDeviceID);
  // The deciding comparison is between the pending candidate and the unique ID of the record
  // behind the identifier. The first case has them equal and moves on to the next candidate; the
  // second differs only in the candidate and must do nothing.
  const Case cases[] = {
      {"the pending candidate failed to decrypt", kDispatchTestOtherCbuuid, kDispatchTestOtherUniqueID, false, true,
       {"next " + kDispatchTestOtherCbuuid}},
      {"another candidate is pending", kDispatchTestOtherCbuuid, std::string("F0000000-0000-4000-8000-000000000001"),
       false, true, {}},
      {"no candidate is pending", kDispatchTestOtherCbuuid, std::nullopt, false, true, {}},
      {"lost without a decryption failure", kDispatchTestOtherCbuuid, kDispatchTestOtherUniqueID, false, false, {}},
      {"the default paired device takes no part", defaultCbuuid, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
       false, true, {}},
      {"a message locks the candidate", kDispatchTestOtherCbuuid, std::nullopt, true, false,
       {"lock " + kDispatchTestOtherUniqueID + " " + kDispatchTestOtherCbuuid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all the cases, so calls left from the case before would spoil the
    // comparison.
    delivery->calls.clear();
    delivery->pendingFor = c.cbuuid;
    delivery->pending = c.pending;
    // Type 0 is refused as invalid elsewhere in these tests, so the lock follows from a message
    // having arrived, not from what it says.
    const std::optional<std::vector<uint8_t>> message =
        c.message ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0}) : std::nullopt;
    onTransport([&] {
      // The reset and corruption arguments stay false, which leaves the decryption flag as the
      // only difference between the first case and the one lost without a failure.
      controller_->controlChannelReceived(c.cbuuid, std::nullopt, message, false, c.decryptionFailed, false);
    });
    for (int i = 0; i < 6; ++i) engine_.runReady();
    EXPECT_EQ(delivery->calls, c.calls);
  }
}
