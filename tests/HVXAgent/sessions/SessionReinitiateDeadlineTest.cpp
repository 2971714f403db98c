// Two connected relay calls of one session (an initiator and a receiver in one process), their
// REINITIATE commands carried between them and their new allocations answered as a live relay
// would, in virtual time: whoever dies, and whenever, each side left ends at its time-out with its
// reason and tells its clients once; a reinitiation whose new link connects ends nobody.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"
#include "tests/HVXAgent/sessions/SessionRelayFakes.h"

namespace {

using DeadlineSession = hvx::sessions::HVXDSession;
using hvx::sessions::testing::flowDestination;
using hvx::sessions::testing::kFlowPeerToken;

enum class Who { nobody, relay, initiatorDaemon, initiatorClient, receiverDaemon, receiverClient };
// When it dies: while the call's packets flow (at 0 s, when they stop), right after the
// initiator's teardown reached the receiver, or right after the bring-up came back to the
// initiator (both waiting for the new allocation, which a live relay hands out 2 s later).
enum class When { connected, reinitiating, allocating };
// The call's last packets: the initiator hears it half a second longer, so the receiver's watch
// speaks first and its request starts the initiator's reinitiation before the initiator's own
// watch would (the harder order: that watch must not start a second one).
constexpr double kDeadlineReceiversLastPacket = 0;
constexpr double kDeadlineInitiatorsLastPacket = 0.5;

constexpr double kDeadlineStep = 0.25;
constexpr double kDeadlineStart = -10;  // both sessions start, the packets flowing
constexpr double kDeadlineEnd = 100;
constexpr double kDeadlineAllocationDelay = 2;

class SessionReinitiateDeadlineFixture : public hvx::sessions::testing::SessionFlowFixture {
 protected:
  struct Side {
    std::shared_ptr<DeadlineSession> session;
    std::string clientID;
    bool daemonAlive = true;
    bool sessionGone = false;  // its daemon cleaned it up: commands for it are dropped
    std::optional<double> endedAt;
  };

  void SetUp() override {
    SessionFlowFixture::SetUp();
    hvx::Instances::installForTesting<::HVXUTunController>(links_);
  }

  // Both sides connected: their links up, the session handed to their clients, packets flowing.
  void connectBoth() {
    initiator_.session =
        outgoing("RD-I", {flowDestination(kFlowPeerToken)}, hvx::sessions::testing::kFlowCallingService);
    receiver_.session = incoming("RD-R", hvx::sessions::testing::kFlowCallingService);
    ASSERT_TRUE(initiator_.session && receiver_.session);
    initiator_.clientID = "client-I";
    receiver_.clientID = "client-R";
    for (Side* side : {&initiator_, &receiver_}) {
      side->session->setClientID(side->clientID);
      side->session->setState(DeadlineSession::kStateAccepted);
      if (side == &initiator_) side->session->openSocketToDevice(side->session->uniqueID());
      connectLink(*side);
    }
    engine_.runReady();
    ASSERT_EQ(initiator_.session->state(), DeadlineSession::kStateStarted);
    ASSERT_EQ(receiver_.session->state(), DeadlineSession::kStateStarted);
  }

  // The allocator's hand-over of an allocation and the link's connect, answered at once.
  void connectLink(Side& side) {
    side.session->connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-") + side.clientID)}});
    ASSERT_FALSE(links_->connects.empty());
    links_->connects.back().handler(std::nullopt);
    engine_.runReady();
  }

  Side& other(const Side& side) { return &side == &initiator_ ? receiver_ : initiator_; }
  Side& senderOf(const hvx::ValueDictionary& message) {
    const hvx::Value* id = message.find(HVXDSessionMessageSessionID);
    return id && id->stringValue() && *id->stringValue() == initiator_.session->uniqueID() ? initiator_ : receiver_;
  }

  void die(Who who) {
    switch (who) {
      case Who::nobody: return;
      case Who::relay: relayDead_ = true; return;
      case Who::initiatorDaemon:
      case Who::receiverDaemon: {
        Side& side = who == Who::initiatorDaemon ? initiator_ : receiver_;
        side.daemonAlive = false;
        side.session->_endQuietly();  // gone with its process: no timer, no word
        return;
      }
      case Who::initiatorClient:
      case Who::receiverClient: {
        Side& side = who == Who::initiatorClient ? initiator_ : receiver_;
        controller_->cleanupSessionsForClient(side.clientID);
        side.sessionGone = true;
        return;
      }
    }
  }

  // Delivers the REINITIATE commands sent since the last call, one at a time, and answers each
  // disconnect of a global link at once; `delivered` hears each subcommand that arrived.
  template <class Delivered>
  void carryCommands(Delivered delivered) {
    for (bool moved = true; moved;) {
      moved = false;
      while (disconnectsAnswered_ < links_->disconnects.size()) {
        const ErrorHandler done = links_->disconnects[disconnectsAnswered_++];  // a copy: answering it may add more
        if (done) done(std::nullopt);
        engine_.runReady();
        moved = true;
      }
      while (commandsCarried_ < sendSide_->sends.size()) {
        const auto send = sendSide_->sends[commandsCarried_++];  // a copy: delivering it sends more
        moved = true;
        if (send.command != DeadlineSession::kCommandReinitiate) continue;
        Side& from = senderOf(send.message);
        Side& to = other(from);
        if (!from.daemonAlive || !to.daemonAlive || to.sessionGone) continue;
        to.session->receivedReinitiateMessageFromID(send.message, flowDestination(kFlowPeerToken));
        engine_.runReady();
        delivered(integerIn(send.message, HVXDSessionMessageReinitiateSubcommand).value_or(0));
      }
    }
  }

  using ErrorHandler = ::HVXUTunController::ErrorHandler;
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> links_ =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  Side initiator_;
  Side receiver_;
  bool relayDead_ = false;
  size_t disconnectsAnswered_ = 0;
  size_t commandsCarried_ = 0;
};

// The reasons of the session's ends its clients were told, in order.
std::vector<uint32_t> toldEnds(const hvx::testing::RecordingDaemon& daemon, const std::string& uniqueID) {
  std::vector<uint32_t> reasons;
  for (const auto& event : daemon.events()) {
    if (event.selector != "sessionEnded:withReason:error:") continue;
    const hvx::Value::Array& arguments = *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
    if (arguments.at(0).stringValue() && *arguments[0].stringValue() == uniqueID) {
      reasons.push_back(static_cast<uint32_t>(arguments.at(1).as<int64_t>().value_or(-1)));
    }
  }
  return reasons;
}

}  // namespace

TEST_F(SessionReinitiateDeadlineFixture, EachSideLeftEndsAtItsTimeOut) {
  struct End {
    uint32_t reason;  // 0: the session goes on
    double at;
  };
  struct DeathCase {
    const char* name;
    Who who;
    When when;
    std::optional<End> initiator;  // none: its daemon died, nothing is asked of it
    std::optional<End> receiver;
  };
  // The receiver's watch hears the silence at 15.25 s (15 s past its last packet, at a
  // quarter-second check) and its request starts the initiator's reinitiation at once; alone, the
  // initiator's watch speaks at 15.75 s. The reinitiation's deadline is the connection time-out,
  // 30 s, on both sides.
  const End goesOn{0, 0};
  const std::vector<DeathCase> cases = {
      {"nobody: the new allocation's links connect", Who::nobody, When::connected, goesOn, goesOn},
      {"relay, connected", Who::relay, When::connected, End{6, 45.25}, End{6, 45.25}},
      {"relay, reinitiating", Who::relay, When::reinitiating, End{6, 45.25}, End{6, 45.25}},
      {"relay, allocating", Who::relay, When::allocating, End{6, 45.25}, End{6, 45.25}},
      {"initiator's daemon, connected", Who::initiatorDaemon, When::connected, std::nullopt, End{6, 45.25}},
      {"initiator's daemon, reinitiating", Who::initiatorDaemon, When::reinitiating, std::nullopt, End{6, 45.25}},
      {"initiator's daemon, allocating", Who::initiatorDaemon, When::allocating, std::nullopt, End{6, 45.25}},
      {"initiator's client, connected", Who::initiatorClient, When::connected, End{11, 0}, End{6, 45.25}},
      {"initiator's client, reinitiating", Who::initiatorClient, When::reinitiating, End{11, 15.25}, End{6, 45.25}},
      {"initiator's client, allocating", Who::initiatorClient, When::allocating, End{11, 15.25}, End{6, 45.25}},
      {"receiver's daemon, connected", Who::receiverDaemon, When::connected, End{6, 45.75}, std::nullopt},
      {"receiver's daemon, reinitiating", Who::receiverDaemon, When::reinitiating, End{6, 45.25}, std::nullopt},
      {"receiver's daemon, allocating", Who::receiverDaemon, When::allocating, End{6, 45.25}, std::nullopt},
      {"receiver's client, connected", Who::receiverClient, When::connected, End{6, 45.75}, End{12, 0}},
      {"receiver's client, reinitiating", Who::receiverClient, When::reinitiating, End{6, 45.25}, End{12, 15.25}},
      {"receiver's client, allocating", Who::receiverClient, When::allocating, End{6, 45.25}, End{12, 15.25}},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case.
    for (Side* side : {&initiator_, &receiver_}) {
      if (side->session) controller_->cleanupSession(side->session->uniqueID());
      *side = Side{};
    }
    engine_.runReady();
    daemon_->clear();
    sink_->clear();
    sendSide_->sends.clear();
    links_->disconnects.clear();
    links_->connects.clear();
    allocator_->allocations.clear();
    allocator_->recipientRequests.clear();
    relayDead_ = false;
    disconnectsAnswered_ = 0;
    commandsCarried_ = 0;
    ASSERT_NO_FATAL_FAILURE(connectBoth());

    bool died = false;
    std::optional<double> bothAskedAt;  // for the new allocation
    bool reconnected = false;
    const auto dieOnce = [&] {
      if (!died) die(c.who);
      died = true;
    };
    double t = kDeadlineStart;
    for (; t <= kDeadlineEnd; t += kDeadlineStep) {
      // The call's packets: until they stop, and again once the new links connected.
      for (const auto& [side, last] : {std::pair{&initiator_, kDeadlineInitiatorsLastPacket},
                                       std::pair{&receiver_, kDeadlineReceiversLastPacket}}) {
        if (t <= last || reconnected) side->session->setLastPacketTime(platform::Clock::monotonicNow());
      }
      if (t == 0 && c.when == When::connected) dieOnce();
      carryCommands([&](int64_t subcommand) {
        if ((c.when == When::reinitiating && subcommand == 2) || (c.when == When::allocating && subcommand == 5)) {
          dieOnce();
        }
      });
      const bool bothAsked = !allocator_->allocations.empty() && !allocator_->recipientRequests.empty();
      if (bothAsked && !bothAskedAt) bothAskedAt = t;
      const bool allocationComes = !relayDead_ && initiator_.daemonAlive && receiver_.daemonAlive &&
                                   !initiator_.sessionGone && !receiver_.sessionGone;
      if (bothAskedAt && !reconnected && allocationComes && t >= *bothAskedAt + kDeadlineAllocationDelay) {
        connectLink(initiator_);
        connectLink(receiver_);
        reconnected = true;
      }
      for (Side* side : {&initiator_, &receiver_}) {
        if (!side->endedAt && side->session->state() == DeadlineSession::kStateEnded) side->endedAt = t;
      }
      engine_.advance(kDeadlineStep);
    }

    for (const auto& [side, expected, name] :
         {std::tuple{&initiator_, c.initiator, "initiator"}, std::tuple{&receiver_, c.receiver, "receiver"}}) {
      SCOPED_TRACE(name);
      if (!expected) continue;
      const std::vector<uint32_t> told = toldEnds(*daemon_, side->session->uniqueID());
      if (expected->reason == 0) {
        EXPECT_EQ(side->session->state(), DeadlineSession::kStateStarted);
        EXPECT_FALSE(side->endedAt) << "ended at " << side->endedAt.value_or(0);
        EXPECT_TRUE(told.empty());
        EXPECT_FALSE(side->session->hasReinitiateTimer()) << "the deadline went with the new link";
        EXPECT_TRUE(side->session->hasPacketLossTimer()) << "the watch runs again";
        continue;
      }
      if (!side->endedAt) {
        ADD_FAILURE() << "never ended";
        continue;
      }
      EXPECT_NEAR(*side->endedAt, expected->at, kDeadlineStep / 2);
      EXPECT_EQ(side->session->reason(), expected->reason);
      EXPECT_EQ(told, std::vector<uint32_t>{expected->reason}) << "told once, with its reason";
      expectSessionInvariants(side->session);
    }
    if (c.who == Who::nobody) {
      // One reinitiation each: the old link's watch did not start a second one after the bring-up.
      EXPECT_EQ(logged("reinitiate: disconnecting global link"), 1u);
      EXPECT_EQ(logged("reinitiate teardown: disconnecting global link"), 1u);
    }
  }
}

// The receiver's teardown does not wait for its old link to go: when the new allocation comes
// while that link still disconnects (a relay gone answers nothing), the old link is stopped first
// so the allocation gets a link of its own, and the old disconnect's late completion leaves the new
// link alone.
TEST_F(SessionReinitiateDeadlineFixture, TheReceiversNewAllocationDoesNotWaitForItsOldLink) {
  ASSERT_NO_FATAL_FAILURE(connectBoth());
  DeadlineSession& receiver = *receiver_.session;
  hvx::ValueDictionary teardown{{std::string(HVXDSessionMessageReinitiateSubcommand), hvx::Value(int64_t{2})},
                                {std::string(HVXDSessionMessageSessionID), hvx::Value(receiver.uniqueID())}};
  links_->calls.clear();
  receiver.receivedReinitiateMessageFromID(teardown, flowDestination(kFlowPeerToken));
  engine_.runReady();
  ASSERT_EQ(links_->disconnects.size(), 1u);
  ASSERT_EQ(links_->calls, std::vector<std::string>{"disconnectGlobalLink RD-R"});

  receiver.connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-new"))}});
  EXPECT_EQ(links_->calls, (std::vector<std::string>{"disconnectGlobalLink RD-R", "stopGlobalLink RD-R"}))
      << "stopped before the new allocation's connect";
  ASSERT_FALSE(links_->connects.empty());
  links_->disconnects[0](HVXError("GlobalLink", 8));
  EXPECT_EQ(links_->calls.size(), 2u) << "the late completion stops nothing";
  links_->connects.back().handler(std::nullopt);
  engine_.runReady();
  EXPECT_FALSE(receiver.hasReinitiateTimer());
  EXPECT_EQ(logged("reinitiate: the new global link connected"), 1u);
}
