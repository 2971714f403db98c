#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

struct SocketAPIOpen {
  bool completed = false;
  int socket = -2;
  int64_t code = 0;
};

struct SocketAPIClose {
  bool completed = false;
  uint64_t counters[4] = {9, 9, 9, 9};
};

hvx::ValueDictionary socketAPIOptions(const std::string& stream, const std::string& client = "client-k",
                                      const std::string& cbuuid = hvx::test::tunnel::kPacketPathPeer) {
  hvx::ValueDictionary options;
  options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(cbuuid));
  options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(std::string("path-peer-unique")));
  options.set("account", hvx::Value(std::string("acct")));
  options.set("service", hvx::Value(std::string("com.example.api")));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(stream));
  options.set(std::string(HVXOpenSocketOptionClientIDKey), hvx::Value(client));
  return options;
}

// The fixture's record with a control channel; its link is down until a test connects it.
class UTunSocketAPIFixture : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    record_->controlChannel =
        HVXUTunControlChannel::create(std::string("path-peer-unique"), record_->cbuuid, nullptr);
    record_->linkManagerConnected = false;
  }
  void open(SocketAPIOpen& result, const hvx::ValueDictionary& options) {
    controller_->openSocketWithOptionsQueueCompletionHandler(
        options, platform::Queue::main(),
        [&result](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                  uint16_t, int sd, const std::optional<HVXError>& error) {
          result.completed = true;
          result.socket = sd;
          result.code = error ? error->code() : 0;
        });
  }
  void close(SocketAPIClose& result, const hvx::ValueDictionary& options) {
    controller_->closeSocketWithOptionsQueueCompletionHandler(
        options, platform::Queue::main(), [&result](uint64_t ps, uint64_t bs, uint64_t pr, uint64_t br) {
          result.completed = true;
          result.counters[0] = ps;
          result.counters[1] = bs;
          result.counters[2] = pr;
          result.counters[3] = br;
        });
  }
  void run() {
    for (int i = 0; i < 4; ++i) engine_.runReady();
  }
  size_t sentSetups() const { return record_->controlChannel->normalQueueForTesting().size(); }
};

}  // namespace

// While the link is down opens wait; a newer open of the same stream replaces the older (5205);
// a close of a waiting open cancels it (5205) and still reports zeros; the link's connect runs
// what is left, which asks the peer.
TEST_F(UTunSocketAPIFixture, WaitingOpensAreReplacedCancelledAndRunOnConnect) {
  SocketAPIOpen first;
  SocketAPIOpen second;
  SocketAPIOpen other;
  open(first, socketAPIOptions("one"));
  open(second, socketAPIOptions("one"));
  open(other, socketAPIOptions("two"));
  EXPECT_FALSE(first.completed) << "a completion ran inside the call";
  run();
  EXPECT_TRUE(first.completed);
  EXPECT_EQ(first.code, 5205);
  EXPECT_FALSE(second.completed);
  EXPECT_EQ(record_->blocksOnLinkConnectCount(), 2u);

  SocketAPIClose closed;
  close(closed, socketAPIOptions("one"));
  run();
  EXPECT_TRUE(second.completed);
  EXPECT_EQ(second.code, 5205);
  ASSERT_TRUE(closed.completed) << "a close that only cancelled a waiting open must still answer";
  EXPECT_EQ(closed.counters[0] + closed.counters[1] + closed.counters[2] + closed.counters[3], 0u);

  controller_->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, std::string(record_->cbuuid));
  run();
  EXPECT_FALSE(other.completed) << "it waits for the peer's answer";
  ASSERT_EQ(sentSetups(), 1u);
  const UTunChannelSetupReadResult asked = UTunReadChannelSetup(record_->controlChannel->normalQueueForTesting().back());
  ASSERT_TRUE(asked.setup) << asked.failure;
  EXPECT_EQ(asked.setup->name, "two");
}

// A client's clean-up cancels every waiting open of that client on the device (the others stay)
// and closes its flows with a CloseChannel each.
TEST_F(UTunSocketAPIFixture, CleanupForAClientCancelsAllItsWaitingOpensAndClosesItsFlows) {
  SocketAPIOpen a;
  SocketAPIOpen b;
  SocketAPIOpen stranger;
  open(a, socketAPIOptions("one"));
  open(b, socketAPIOptions("two"));
  open(stranger, socketAPIOptions("three", "client-other"));
  run();
  auto flow = addFlow(IPPROTO_TCP, 48000, 1025);
  flow->clientID = "CLIENT-K";
  flow->remoteConnectionGUID = "PEER";

  controller_->cleanupSocketsForClient("client-k");
  run();
  EXPECT_TRUE(a.completed && a.code == 5205);
  EXPECT_TRUE(b.completed && b.code == 5205);
  EXPECT_FALSE(stranger.completed);
  EXPECT_TRUE(record_->connectionsByID().empty() || !record_->connectionsByID().count("flow-48000"));
  ASSERT_EQ(sentSetups(), 1u);
  EXPECT_EQ(record_->controlChannel->normalQueueForTesting().back()[0], UTCMType_CloseChannel);
}

// Dropping the device's waiting requests fails them with 5204; an open for a device no record can
// be made for fails with 5201; a close naming another device unique ID is ignored.
TEST_F(UTunSocketAPIFixture, DroppedDeviceAndUnusableDeviceAndForeignClose) {
  SocketAPIOpen waiting;
  open(waiting, socketAPIOptions("one"));
  run();
  record_->cancelBlocksOnLinkConnect();
  run();
  EXPECT_TRUE(waiting.completed);
  EXPECT_EQ(waiting.code, 5204);

  faults_->setup = hvx::tunnel::UTunSetupFault::createInterface;
  SocketAPIOpen unusable;
  open(unusable, socketAPIOptions("one", "client-k", "no-such-device"));
  run();
  EXPECT_TRUE(unusable.completed);
  EXPECT_EQ(unusable.code, 5201);
  EXPECT_EQ(unusable.socket, -1);

  hvx::ValueDictionary foreign = socketAPIOptions("one");
  foreign.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(std::string("someone-else")));
  SocketAPIClose ignored;
  close(ignored, foreign);
  run();
  EXPECT_FALSE(ignored.completed);
}

// A device set up without a unique ID (a session's device) is closed by options that name none:
// the close is carried out and answers; one naming an ID is another device's and is ignored.
TEST_F(UTunSocketAPIFixture, ACloseNamingNoUniqueIDIsTheOwnCloseOfADeviceWithoutOne) {
  record_->controlChannel = HVXUTunControlChannel::create(std::nullopt, record_->cbuuid, nullptr);
  for (const bool emptyKey : {false, true}) {
    SCOPED_TRACE(emptyKey ? "an empty unique ID" : "no unique ID key");
    hvx::ValueDictionary options = socketAPIOptions("one");
    if (emptyKey) {
      options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(std::string()));
    } else {
      options.erase(HVXOpenSocketOptionDeviceUniqueIDKey);
    }
    SocketAPIOpen waiting;
    open(waiting, options);
    run();
    ASSERT_FALSE(waiting.completed);
    SocketAPIClose closed;
    close(closed, options);
    run();
    EXPECT_TRUE(closed.completed) << "the session's own close was ignored";
    EXPECT_TRUE(waiting.completed && waiting.code == 5205) << "the waiting open was not cancelled by its close";
  }
  SocketAPIClose foreign;
  close(foreign, socketAPIOptions("one"));
  run();
  EXPECT_FALSE(foreign.completed);
}

// Two waiting checks arm one timer, which decides once, 10.5 s after the second; a device without
// flows then stops reading and suspends its traffic.
TEST_F(UTunSocketAPIFixture, TrafficCheckWithWaitingDecidesOnceAfterTheLastRequest) {
  controller_->checkSuspendTrafficForDeviceWait(*record_, true);
  engine_.advance(5);
  controller_->checkSuspendTrafficForDeviceWait(*record_, true);
  engine_.advance(5.6);  // the first timer fell due and armed itself again
  EXPECT_FALSE(record_->suspendTraffic);
  EXPECT_NE(record_->suspendTrafficCheckTime, 0);
  engine_.advance(4.9);  // 10.5 s after the second request
  EXPECT_TRUE(record_->suspendTraffic);
  EXPECT_TRUE(controller_->readingSuspendedForTesting(*record_));
  EXPECT_EQ(record_->suspendTrafficCheckTime, 0);
}

// With two flows of which one is suspended the check only clears the flag; suspending the other
// through the socket API suspends the device's traffic at once.
TEST_F(UTunSocketAPIFixture, TrafficIsSuspendedOnlyWhenEveryFlowIs) {
  auto one = addFlow(IPPROTO_TCP, 48001, 1025);
  auto two = addFlow(IPPROTO_TCP, 48002, 1025);
  one->suspended = true;
  record_->suspendTraffic = true;
  controller_->checkSuspendTrafficForDeviceWait(*record_, false);
  EXPECT_FALSE(record_->suspendTraffic);
  EXPECT_FALSE(controller_->readingSuspendedForTesting(*record_));

  hvx::ValueDictionary options = socketAPIOptions("x");
  options.set("account", hvx::Value(std::string("acct")));
  options.set("service", hvx::Value(std::string("com.example.path")));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(std::string("flow-48002")));
  controller_->suspendSocketWithOptions(options);
  run();
  EXPECT_TRUE(two->suspended);
  EXPECT_TRUE(record_->suspendTraffic);
  controller_->resumeSocketWithOptions(options);
  run();
  EXPECT_FALSE(two->suspended);
  EXPECT_FALSE(record_->suspendTraffic);
}

namespace {

class SocketAPIPairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::vector<std::weak_ptr<HVXPairingManagerDelegate>> delegates;
  bool addedOnMain = false;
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
  void addDelegate(std::weak_ptr<HVXPairingManagerDelegate> delegate) override {
    addedOnMain = platform::Queue::main().isCurrent();
    delegates.push_back(std::move(delegate));
  }
};

}  // namespace

// An open for the default paired device before it is paired registers the controller with the
// pairing manager, on the main queue, to hear of the pairing.
TEST_F(UTunSocketAPIFixture, OpenForTheUnpairedDefaultDeviceRegistersWithThePairingManager) {
  auto pairing = std::make_shared<SocketAPIPairingManager>();
  hvx::Instances::installForTesting<HVXPairingManager>(pairing);
  hvx::ValueDictionary options = socketAPIOptions("one", "client-k", std::string(kHVXDefaultPairedDeviceID));
  options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey),
              hvx::Value(std::string(HVXDeviceDefaultPairedDeviceUniqueID)));
  SocketAPIOpen result;
  open(result, options);
  run();
  ASSERT_EQ(pairing->delegates.size(), 1u);
  EXPECT_TRUE(pairing->addedOnMain);
  EXPECT_EQ(pairing->delegates[0].lock().get(), static_cast<HVXPairingManagerDelegate*>(controller_.get()));
}
