// LE through a started hvx-radiod: connections seen on both sides, datagrams with their
// completions, advertising heard by scanners, and the LE radio switched off and on.
#include <gtest/gtest.h>

#include "tests/tools/hvx-radiod/RadiodFixture.h"

namespace hvx::test::radiod {

using namespace platform::radio;

namespace {
// Exercises LE between devices on one simulator: connecting, sending, scanning and switching the
// radio off and on. A request is answered to the device that made it, with an error in the answer
// when it cannot be met, and the peer hears separately of what concerns it. Tests that need a link
// call leConnect first, which also takes the LeConnected messages from both queues, so a later
// wait for that type sees only new ones.
class RadiodLeTest : public RadiodTwoDeviceTest {};
}  // namespace

TEST_F(RadiodLeTest, AConnectIsSeenOnBothSidesAndListed) {
  leConnect(*a_, *b_);
  const hvx::ValueDictionary listedA = server_.device(kRadiodDeviceA);
  const hvx::Value* connections = listedA.find("leConnections");
  ASSERT_TRUE(connections && connections->arrayValue());
  EXPECT_EQ(*connections->arrayValue(), hvx::Value::Array{hvx::Value(kRadiodDeviceB)});
  // A second connect answers the requester again and tells the peer nothing new.
  ASSERT_TRUE(a_->send(LeConnect{kRadiodDeviceB}));
  // leConnect took the first answer, so this is the reply to the repeated request, and it is a
  // success and not an error.
  auto again = a_->waitFor<LeConnected>();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->error);
}

TEST_F(RadiodLeTest, DatagramsTravelBothWaysEachWithOneCompletion) {
  leConnect(*a_, *b_);
  ASSERT_TRUE(a_->send(LeSend{kRadiodDeviceB, 1, {1, 2, 3}}));
  // This is the longest datagram allowed, so the test also covers the upper limit, and it must not
  // overtake the short one sent before it.
  ASSERT_TRUE(a_->send(LeSend{kRadiodDeviceB, 2, hvx::Data(RadioWireLimits::kMaxDatagramLength, 0x5A)}));
  ASSERT_TRUE(b_->send(LeSend{kRadiodDeviceA, 77, {9}}));
  // Completions are picked by the id that the sender chose. B uses 77 for its own send, and that
  // completion goes to B.
  for (uint64_t id : {uint64_t{1}, uint64_t{2}}) {
    auto sent = a_->waitFor<LeSent>([&](const LeSent& s) { return s.sendId == id; });
    ASSERT_TRUE(sent) << id;
    EXPECT_FALSE(sent->error);
    EXPECT_EQ(sent->peer, kRadiodDeviceB);
  }
  auto first = b_->waitFor<LeReceived>();
  auto second = b_->waitFor<LeReceived>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, (hvx::Data{1, 2, 3}));  // in order
  EXPECT_EQ(first->peer, kRadiodDeviceA);
  EXPECT_EQ(second->data, hvx::Data(RadioWireLimits::kMaxDatagramLength, 0x5A));
  auto back = a_->waitFor<LeReceived>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, hvx::Data{9});
  auto backSent = b_->waitFor<LeSent>();
  ASSERT_TRUE(backSent);
  EXPECT_EQ(backSent->sendId, 77u);
  // Both of A's completions were taken above, so one found here would be a duplicate or would
  // belong to B.
  EXPECT_FALSE(a_->holds([](const RadioMessage& m) { return std::holds_alternative<LeSent>(m); }));
}

TEST_F(RadiodLeTest, ASendWithoutAConnectionCompletesWithAnError) {
  // A send that goes nowhere still gets its completion, so the sender is not left waiting for this
  // id.
  ASSERT_TRUE(a_->send(LeSend{kRadiodDeviceB, 5, {1}}));
  auto sent = a_->waitFor<LeSent>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->error, "not connected");
}

TEST_F(RadiodLeTest, ConnectsThatCannotBeMadeFailWithTheirReason) {
  // B stays connected to the simulator with only its LE radio off, yet A gets the same reason as
  // for C, which is not there at all.
  ASSERT_TRUE(server_.power(kRadiodDeviceB, "le", false));
  const std::pair<std::string, std::string> cases[] = {
      {kRadiodDeviceC, "not in range"},  // never connected
      {kRadiodDeviceA, "not a peer"},
      {kRadiodDeviceB, "not in range"},  // its LE radio is off
  };
  for (const auto& [peer, reason] : cases) {
    ASSERT_TRUE(a_->send(LeConnect{peer}));
    auto connected = a_->waitFor<LeConnected>();
    ASSERT_TRUE(connected) << peer;
    EXPECT_EQ(connected->peer, peer);
    EXPECT_EQ(connected->error, reason) << peer;
  }
  // A request naming no identifier is answered with an error and the connection kept.
  ASSERT_TRUE(a_->send(LeConnect{"b"}));
  auto error = a_->waitFor<RadioErrorEvent>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->op, "le.connect");
}

TEST_F(RadiodLeTest, ADisconnectIsToldToBothSides) {
  leConnect(*a_, *b_);
  // B did not make the connection but may end it. The side that asks gets no reason, and the other
  // side is told that its peer did it.
  ASSERT_TRUE(b_->send(LeDisconnect{kRadiodDeviceA}));
  auto mine = b_->waitFor<LeDisconnected>();
  auto theirs = a_->waitFor<LeDisconnected>();
  ASSERT_TRUE(mine && theirs);
  EXPECT_FALSE(mine->reason);
  EXPECT_EQ(theirs->peer, kRadiodDeviceB);
  EXPECT_EQ(theirs->reason, "disconnected by peer");
  // The link is gone for A as well, although A never asked for that.
  ASSERT_TRUE(a_->send(LeSend{kRadiodDeviceB, 1, {1}}));
  auto sent = a_->waitFor<LeSent>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->error, "not connected");
}

TEST_F(RadiodLeTest, AScannerHearsEachAdvertiserOfItsTypeWhicheverStartsFirst) {
  std::unique_ptr<RadioTestDevice> c = connectDevice(kRadiodDeviceC);
  ASSERT_TRUE(c);
  ASSERT_TRUE(b_->send(LeAdvertiseStart{1, {0xB0}}));
  // Waiting for this answer makes sure that B advertises before the scan starts; C below covers
  // the opposite order.
  ASSERT_TRUE(b_->waitFor<LeAdvertiseStarted>());
  ASSERT_TRUE(a_->send(LeScanStart{2, {}, std::nullopt, {}, false, false}));
  // This scan names only B, yet C is heard further down, so the list is recorded but does not
  // narrow what is reported.
  ASSERT_TRUE(a_->send(LeScanStart{1, {}, hvx::Data{0xF0}, {kRadiodDeviceB}, true, false}));
  auto heardB = a_->waitFor<LeDiscovered>();
  ASSERT_TRUE(heardB);
  EXPECT_EQ(heardB->type, 1);
  EXPECT_EQ(heardB->peer, kRadiodDeviceB);
  EXPECT_EQ(heardB->data, hvx::Data{0xB0});
  // C starts advertising type 1 after the scan started: heard too; type 2 has no advertiser.
  ASSERT_TRUE(c->send(LeAdvertiseStart{1, {0xC0}}));
  auto heardC = a_->waitFor<LeDiscovered>();
  ASSERT_TRUE(heardC);
  EXPECT_EQ(heardC->peer, kRadiodDeviceC);
  EXPECT_EQ(heardC->data, hvx::Data{0xC0});
  EXPECT_FALSE(b_->holds([](const RadioMessage& m) { return std::holds_alternative<LeDiscovered>(m); }));
  // The listing shows what each records, the scan's options as given.
  const hvx::ValueDictionary listed = server_.device(kRadiodDeviceA);
  const hvx::Value::Array* scanning = listed.find("scanning") ? listed.find("scanning")->arrayValue() : nullptr;
  ASSERT_TRUE(scanning);
  ASSERT_EQ(scanning->size(), 2u);
  // The scan for type 2 was started first, but type 1 is listed first, so the index does not
  // follow the order of starting.
  EXPECT_EQ((*scanning)[0].get<int64_t>("type"), 1);
  EXPECT_EQ((*scanning)[0].get<bool>("boostedScan"), true);
  // Stopped advertising is heard no more.
  ASSERT_TRUE(b_->send(LeAdvertiseStop{1}));
  ASSERT_TRUE(b_->waitFor<LeAdvertiseStopped>());
  // C begins its scan after the stop was confirmed, so it has no earlier report about B that could
  // disturb the check.
  ASSERT_TRUE(c->send(LeScanStart{1, {}, std::nullopt, {}, false, false}));
  ASSERT_TRUE(c->waitFor<LeScanStarted>());
  EXPECT_FALSE(c->holds([](const RadioMessage& m) {
    const auto* d = std::get_if<LeDiscovered>(&m);
    return d && d->peer == kRadiodDeviceB;
  }));
}

TEST_F(RadiodLeTest, PowerOffIsReportedAndEndsTheConnections) {
  leConnect(*a_, *b_);
  ASSERT_TRUE(server_.power(kRadiodDeviceA, "le", false));
  auto state = a_->waitFor<RadioStateEvent>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->le);
  EXPECT_TRUE(state->classic);
  // Only A was switched off, but both sides lose the link and get the same reason.
  for (RadioTestDevice* side : {a_.get(), b_.get()}) {
    auto ended = side->waitFor<LeDisconnected>();
    ASSERT_TRUE(ended) << side->identifier();
    EXPECT_EQ(ended->reason, "powered off");
  }
  // The radio is off while A's connection to the simulator stays up, so requests are still
  // answered, each with "powered off" in its own reply.
  ASSERT_TRUE(a_->send(LeConnect{kRadiodDeviceB}));
  auto refused = a_->waitFor<LeConnected>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "powered off");
  ASSERT_TRUE(a_->send(LeAdvertiseStart{0, {}}));
  auto advertising = a_->waitFor<LeAdvertiseStarted>();
  ASSERT_TRUE(advertising);
  EXPECT_EQ(advertising->error, "powered off");

  ASSERT_TRUE(server_.power(kRadiodDeviceA, "le", true));
  auto on = a_->waitFor<RadioStateEvent>();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->le);
  // leConnect wants to see both sides told, so this shows a newly made link and not just a
  // friendly answer to A.
  leConnect(*a_, *b_);
}

}  // namespace hvx::test::radiod
