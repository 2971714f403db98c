// Candidate pairs: keys, equality, the heartbeat counter, and both timers on the test engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HVXAgent/globallink/pairs/HVXStunCandidatePair.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;

namespace {

// Builds a candidate with fixed transport, radio, MTU and interface index, so the tests vary
// nothing but the type and the two addresses. The external address is the one the other side would
// see.
std::shared_ptr<HVXStunCandidate> pairTestCandidate(uint64_t type, const char* address, uint16_t port,
                                                    const char* external, uint16_t externalPort) {
  const sockaddr_storage own = v4(address, port);
  const sockaddr_storage seen = v4(external, externalPort);
  return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      type, 1, 0, 1450, 2, sa(own), sa(seen));
}

// The timers run on the engine's clock, which moves when a test calls advance(), so nothing here
// waits in real time. The engine is a fixture member and so outlives the pairs, which are local to
// the test bodies.
class StunCandidatePairTimers : public ::testing::Test {
 protected:
  std::shared_ptr<HVXStunCandidatePair> makePair() {
    return HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
        pairTestCandidate(0, "192.0.2.1", 5000, "198.51.100.1", 6000),
        pairTestCandidate(1, "10.0.0.2", 7000, "203.0.113.2", 8000), "session-1");
  }
  platform::TestEngine engine_;
};

}  // namespace

TEST(StunCandidatePair, KeysDescriptionAndHeartbeatCounter) {
  auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
      pairTestCandidate(0, "192.0.2.1", 5000, "198.51.100.1", 6000),
      pairTestCandidate(1, "10.0.0.2", 7000, "203.0.113.2", 8000), "session-1");
  EXPECT_EQ(pair->state(), 0u);
  EXPECT_EQ(pair->candidatePairToken(), "192.0.2.1:5000-203.0.113.2:8000-session-1");
  const std::string description = pair->description();
  // The four zeros are the channel number, which has not been set yet; the description shows it
  // once setChannelNumber() has run.
  EXPECT_EQ(description, "[192.0.2.1:5000(198.51.100.1:6000)-203.0.113.2:8000/HOST/NONE/1450/SRLX/NONE/1450/(0000)/  Waiting]");
  EXPECT_EQ(pair->hbCounter(), 1);
  EXPECT_EQ(pair->hbCounter(), 2);
  EXPECT_EQ(pair->hbCounter(), 3);
  // Three calls have been made, so 65532 more bring the counter to 65535. The next one wraps to 0,
  // although the first value handed out was 1.
  for (int i = 3; i < 65535; ++i) pair->hbCounter();
  EXPECT_EQ(pair->hbCounter(), 0);  // after 65535

  const sockaddr_storage local = v4("192.0.2.1", 5000);
  const sockaddr_storage remote = v4("203.0.113.2", 8000);
  // The channel number is kept in network byte order. Copying the two bytes as they stand makes it
  // print as 4001 on a host of either endianness.
  const uint8_t wire[2] = {0x40, 0x01};
  uint16_t channel = 0;
  std::memcpy(&channel, wire, 2);
  EXPECT_EQ(HVXCandidatePairChannelKeyCreate(sa(local), sa(remote), channel), "192.0.2.1:5000-203.0.113.2:8000-4001");
  pair->setChannelNumber(channel);
  EXPECT_NE(pair->description().find("/(4001)/"), std::string::npos);
}

// One relay candidate on either side makes the whole pair a relay pair.
TEST(StunCandidatePair, RelayNessAndEquality) {
  auto host = pairTestCandidate(0, "192.0.2.1", 5000, "198.51.100.1", 6000);
  auto relay = pairTestCandidate(3, "192.0.2.1", 5000, "198.51.100.1", 6000);
  auto remote = pairTestCandidate(1, "10.0.0.2", 7000, "203.0.113.2", 8000);
  // Differs from remote in type and own address but has the same external address, which is what
  // the equality case below depends on.
  auto remoteRelay = pairTestCandidate(3, "10.0.0.9", 7000, "203.0.113.2", 8000);
  auto otherRemote = pairTestCandidate(1, "10.0.0.2", 7000, "203.0.113.3", 8000);
  auto make = [](std::shared_ptr<HVXStunCandidate> l, std::shared_ptr<HVXStunCandidate> r, const char* id) {
    return HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(std::move(l), std::move(r), id);
  };
  EXPECT_FALSE(make(host, remote, "s")->isRelayStunCandidatePair());
  EXPECT_TRUE(make(host, remoteRelay, "s")->isRelayStunCandidatePair());
  EXPECT_TRUE(make(relay, remote, "s")->isRelayStunCandidatePair());

  struct Case {
    const char* name;
    std::shared_ptr<HVXStunCandidatePair> a, b;
    bool equal;
  };
  auto self = make(host, remote, "s");
  // Equality looks at the local candidate's relay-ness and the remote's external address, but not
  // at the session ID, the remote's type or the remote's own address. Pairs made for different
  // sessions can therefore be equal.
  const Case cases[] = {
      {"a pair and itself", self, self, true},
      {"same paths, other session and remote type", make(host, remote, "s"), make(host, remoteRelay, "t"), true},
      {"local relay-ness differs", make(host, remote, "s"), make(relay, remote, "s"), false},
      {"remote external differs", make(host, remote, "s"), make(host, otherRemote, "s"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a->isEqual(*c.b), c.equal) << c.name;
}

TEST_F(StunCandidatePairTimers, ReallocFlagClearsFiveSecondsAfterItIsSet) {
  auto pair = makePair();
  pair->setPendingRealloc(true);
  EXPECT_TRUE(pair->reallocTimerRunning());
  // Stops just short of the limit, so that the next 0.1 s reaches exactly 5 s.
  engine_.advance(4.9);
  EXPECT_TRUE(pair->pendingRealloc());
  engine_.advance(0.1);
  EXPECT_FALSE(pair->pendingRealloc());
  EXPECT_FALSE(pair->reallocTimerRunning());
  // The expired timer leaves no task queued in the engine.
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);

  // Set again, then cleared by the link before the timeout: the timer stops and nothing fires.
  pair->setPendingRealloc(true);
  // The first timer would end 3 s after the restart below. The flag still being set 4.9 s after
  // that restart proves that clearing it cancelled the old timer.
  engine_.advance(2);
  pair->setPendingRealloc(false);
  EXPECT_FALSE(pair->reallocTimerRunning());
  pair->setPendingRealloc(true);
  engine_.advance(4.9);
  EXPECT_TRUE(pair->pendingRealloc());  // the restart counts from its own start
  engine_.advance(0.1);
  EXPECT_FALSE(pair->pendingRealloc());
}

TEST_F(StunCandidatePairTimers, RestartedSessionConnectedTimerRunsOnlyTheSecondBlock) {
  auto pair = makePair();
  std::vector<std::string> ran;
  pair->startSessionConnectedTimerBlock(30, [&] { ran.push_back("first"); });
  engine_.advance(10);
  pair->startSessionConnectedTimerBlock(30, [&] { ran.push_back("second"); });
  // This reaches 39.9 s, well past the 30 s at which the first block was due. Nothing has run, so
  // the restart replaced that block and began a new 30 s.
  engine_.advance(29.9);
  EXPECT_TRUE(ran.empty());
  engine_.advance(0.1);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_FALSE(pair->sessionConnectedTimerRunning());
  // Running on for two more minutes shows that the timer fires once and does not repeat.
  engine_.advance(120);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST_F(StunCandidatePairTimers, StoppedOrReleasedPairRunsNothing) {
  auto stopped = makePair();
  int runs = 0;
  stopped->startSessionConnectedTimerBlock(30, [&] { ++runs; });
  // One second before the block is due, so stopping has a live timer to cancel.
  engine_.advance(29);
  stopped->stopSessionConnectedTimer();
  engine_.advance(60);
  EXPECT_EQ(runs, 0);

  auto released = makePair();
  released->startSessionConnectedTimerBlock(30, [&] { ++runs; });
  // Both timers are now pending on this pair, so its release is tested against each of them.
  released->setPendingRealloc(true);
  std::weak_ptr<HVXStunCandidatePair> watch = released;
  // Drops the one strong reference. A timer that held the pair would keep it alive here, and the
  // weak pointer would not expire.
  released.reset();
  EXPECT_TRUE(watch.expired());  // the timers do not keep it
  // Goes past the 5 s and the 30 s limit, so a callback left behind by the released pair would
  // have had its chance to run.
  engine_.advance(60);
  EXPECT_EQ(runs, 0);
}
