// Classic through a started hvx-radiod: endpoints, central connects, pipes whose descriptors
// carry bytes both ways, host states and link requirements.
#include <gtest/gtest.h>

#include "tests/tools/hvx-radiod/RadiodFixture.h"

namespace hvx::test::radiod {

using namespace platform::radio;

namespace {

// Drives the classic radio side by sending requests from one device and waiting for the messages
// that both devices receive. Most tests start from openPipe, which leaves a link from A to B and
// hands over both descriptors; the test then ends something and follows the effect. waitFor takes
// a message out of the device's queue, so a second wait for the same type has to find a new one,
// and the order of the waits matters. Admin calls on server_ change a device's state or read its
// listing.
class RadiodClassicTest : public RadiodTwoDeviceTest {};

// Byte i is seed + 7 * i cut to eight bits, so seed 1 gives 1, 8, 15 and so on. Neighbouring bytes
// always differ, so a byte lost or moved on the way shows in the comparison.
hvx::Data radiodPattern(size_t size, uint8_t seed) {
  hvx::Data bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace

TEST_F(RadiodClassicTest, APipeOpensOnBothSidesAndCarriesBytesBothWays) {
  OpenPipe pipe = openPipe(*a_, *b_);
  ASSERT_TRUE(pipe.central && pipe.peripheral);
  // Many times what the relay's buffers hold.
  const hvx::Data there = radiodPattern(256 * 1024, 1);
  const hvx::Data back = radiodPattern(1000, 9);
  ASSERT_TRUE(writeAllToPipe(pipe.peripheral.get(), back));
  std::optional<hvx::Data> gotBack = readFromPipe(pipe.central.get(), back.size());
  ASSERT_TRUE(gotBack);
  EXPECT_EQ(*gotBack, back);
  // In chunks that fit what the ends and the relay hold while the reader waits (16 KiB each).
  constexpr size_t kChunk = 8 * 1024;
  // 256 KiB in 8 KiB steps makes 32 rounds. The total has to stay a multiple of kChunk, because
  // the end iterator is at + kChunk without a check against the size. One thread plays both ends,
  // so each part is read out before the next is written; writing everything first could block with
  // nobody reading.
  for (size_t at = 0; at < there.size(); at += kChunk) {
    const hvx::Data part(there.begin() + static_cast<std::ptrdiff_t>(at),
                         there.begin() + static_cast<std::ptrdiff_t>(at + kChunk));
    ASSERT_TRUE(writeAllToPipe(pipe.central.get(), part));
    std::optional<hvx::Data> got = readFromPipe(pipe.peripheral.get(), part.size());
    ASSERT_TRUE(got) << at;
    ASSERT_EQ(*got, part) << at;
  }
  // Each end heard the other's host state when the pipe opened.
  for (RadioTestDevice* side : {a_.get(), b_.get()}) {
    auto host = side->waitFor<HostStateEvent>();
    ASSERT_TRUE(host) << side->identifier();
    EXPECT_EQ(host->peer, side == a_.get() ? kRadiodDeviceB : kRadiodDeviceA);
    EXPECT_EQ(host->state, RadioHostState::awake);
  }
  const hvx::ValueDictionary listedB = server_.device(kRadiodDeviceB);
  const hvx::Value* pipes = listedB.find("pipes");
  // The pipe was opened by A, yet B's own listing has it as well, with A as the peer.
  ASSERT_TRUE(pipes && pipes->arrayValue() && pipes->arrayValue()->size() == 1);
  EXPECT_EQ((*pipes->arrayValue())[0].get<std::string>("peer"), kRadiodDeviceA);
}

TEST_F(RadiodClassicTest, EndpointsAndLinkRequirementsAreListed) {
  ASSERT_TRUE(a_->send(PipeRegister{kRadiodEndpoint, 1, 1, std::string("channel")}));
  ASSERT_TRUE(a_->waitFor<PipeRegistered>());
  // This names B in lower case while the next request uses upper case. The listing below still has
  // one entry, with 250 and the upper case form, so case does not make two peers of one.
  ASSERT_TRUE(a_->send(PipeLinkRequirements{"0f6c1d2e-3a4b-4c5d-8e9f-00112233aa02", 200, 3000, 4000}));
  ASSERT_TRUE(a_->send(PipeLinkRequirements{kRadiodDeviceB, 250, 3000, 4000}));  // the last one counts
  ASSERT_TRUE(a_->send(CentralRetrieve{1, {}}));  // a round trip: both are handled when it is answered
  ASSERT_TRUE(a_->waitFor<CentralRetrieved>());
  const hvx::ValueDictionary listed = server_.device(kRadiodDeviceA);
  const hvx::Value* endpoints = listed.find("endpoints");
  ASSERT_TRUE(endpoints && endpoints->arrayValue() && endpoints->arrayValue()->size() == 1);
  const hvx::Value& endpoint = (*endpoints->arrayValue())[0];
  EXPECT_EQ(endpoint.get<std::string>("endpoint"), kRadiodEndpoint);
  EXPECT_EQ(endpoint.get<int64_t>("endpointType"), 1);
  EXPECT_EQ(endpoint.get<std::string>("transport"), "channel");
  const hvx::Value* requirements = listed.find("linkRequirements");
  ASSERT_TRUE(requirements && requirements->arrayValue() && requirements->arrayValue()->size() == 1);
  const hvx::Value& r = (*requirements->arrayValue())[0];
  EXPECT_EQ(r.get<std::string>("peer"), kRadiodDeviceB);
  EXPECT_EQ(r.get<int64_t>("packetsPerSecond"), 250);
  EXPECT_EQ(r.get<int64_t>("inputBytesPerSecond"), 3000);
  EXPECT_EQ(r.get<int64_t>("outputBytesPerSecond"), 4000);
  // Unregistering is answered and leaves no endpoint.
  ASSERT_TRUE(a_->send(PipeUnregister{kRadiodEndpoint}));
  auto unregistered = a_->waitFor<PipeUnregistered>();
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(unregistered->endpoint, kRadiodEndpoint);
  // The emptied list stays in the listing under its key; the chained dereference depends on that.
  EXPECT_EQ(server_.device(kRadiodDeviceA).find("endpoints")->arrayValue()->size(), 0u);
}

TEST_F(RadiodClassicTest, HostStateChangesAreSeenByTheOtherSide) {
  // A and B have no link at this point, only their connections to the simulator, and A hears of
  // the change all the same.
  ASSERT_TRUE(server_.hostState(kRadiodDeviceB, "asleep"));
  auto asleep = a_->waitFor<HostStateEvent>();
  ASSERT_TRUE(asleep);
  EXPECT_EQ(asleep->peer, kRadiodDeviceB);
  EXPECT_EQ(asleep->state, RadioHostState::asleep);
  EXPECT_EQ(hvx::Value(server_.device(kRadiodDeviceB)).get<std::string>("hostState"), "asleep");
  // A pipe opened now tells the peer the state as it is.
  OpenPipe pipe = openPipe(*a_, *b_);
  // The event caused by the admin call was taken above, so this one comes from the pipe opening.
  auto atOpen = a_->waitFor<HostStateEvent>();
  ASSERT_TRUE(atOpen);
  EXPECT_EQ(atOpen->state, RadioHostState::asleep);
  ASSERT_TRUE(server_.hostState(kRadiodDeviceB, "awake"));
  auto awake = a_->waitFor<HostStateEvent>();
  ASSERT_TRUE(awake);
  EXPECT_EQ(awake->state, RadioHostState::awake);
  // B may hold an event about A from the pipe opening, so the check looks at the peer and not just
  // at the message type.
  EXPECT_FALSE(b_->holds([](const RadioMessage& m) {
    const auto* host = std::get_if<HostStateEvent>(&m);
    return host && host->peer == kRadiodDeviceB;  // nobody hears about themselves
  }));
}

TEST_F(RadiodClassicTest, AConnectToAnAbsentPeripheralWaitsUntilItComes) {
  // A registers before it connects, so that later only C's registration is lacking for a pipe.
  registerEndpoint(*a_);
  // B is connected, C is not yet and "junk" is no identifier, so the answer holds B alone. It
  // carries the request's number, 4.
  ASSERT_TRUE(a_->send(CentralRetrieve{4, {kRadiodDeviceB, kRadiodDeviceC, "junk"}}));
  auto known = a_->waitFor<CentralRetrieved>();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->requestId, 4u);
  EXPECT_EQ(known->identifiers, std::vector<std::string>{kRadiodDeviceB});
  ASSERT_TRUE(a_->send(CentralConnect{kRadiodDeviceC}));
  // A waiting connect sends no answer, so this empty retrieve marks the point where it has been
  // handled. Without it the check for absent messages could pass just because it ran too early.
  ASSERT_TRUE(a_->send(CentralRetrieve{5, {}}));
  ASSERT_TRUE(a_->waitFor<CentralRetrieved>());
  EXPECT_FALSE(a_->holds([](const RadioMessage& m) {
    return std::holds_alternative<CentralConnected>(m) || std::holds_alternative<CentralConnectFailed>(m);
  }));
  EXPECT_EQ(server_.device(kRadiodDeviceA).find("central")->arrayValue()->at(0).get<std::string>("state"), "waiting");
  // A sends nothing more: C's arrival alone completes the request that was waiting.
  std::unique_ptr<RadioTestDevice> c = connectDevice(kRadiodDeviceC);
  ASSERT_TRUE(c);
  auto connected = a_->waitFor<CentralConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->peripheral, kRadiodDeviceC);
  // C registering the endpoint afterwards opens the pipe.
  registerEndpoint(*c);
  EXPECT_TRUE(a_->waitFor<PipeConnected>());
  EXPECT_TRUE(c->waitFor<PipeConnected>());
}

TEST_F(RadiodClassicTest, ClosingOneEndEndsThePipeAtBothSides) {
  OpenPipe pipe = openPipe(*a_, *b_);
  // Closing the descriptor is all that happens here. No message is sent, and both devices are
  // still told that the pipe ended.
  pipe.peripheral.reset();
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  for (RadioTestDevice* side : {a_.get(), b_.get()}) {
    auto ended = side->waitFor<PipeDisconnected>();
    ASSERT_TRUE(ended) << side->identifier();
    EXPECT_EQ(ended->pipeId, pipe.pipeId);
  }
}

TEST_F(RadiodClassicTest, CancellingTheOnlyRequestEndsTheLinkAndItsPipes) {
  OpenPipe pipe = openPipe(*a_, *b_);
  // openPipe made A's one connect request to B, so this cancel leaves nothing that holds the link.
  ASSERT_TRUE(a_->send(CentralCancel{kRadiodDeviceB}));
  auto cancelled = a_->waitFor<CentralDisconnected>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->reason, "cancelled");
  for (RadioTestDevice* side : {a_.get(), b_.get()}) EXPECT_TRUE(side->waitFor<PipeDisconnected>());
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  EXPECT_TRUE(pipeEnds(pipe.peripheral.get()));
}

TEST_F(RadiodClassicTest, UnregisteringAnEndpointEndsItsPipe) {
  OpenPipe pipe = openPipe(*a_, *b_);
  ASSERT_TRUE(b_->send(PipeUnregister{kRadiodEndpoint}));
  for (RadioTestDevice* side : {a_.get(), b_.get()}) {
    auto ended = side->waitFor<PipeDisconnected>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "unregistered");
  }
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  // The link itself stays: registering again opens a new pipe.
  registerEndpoint(*b_);
  // No new CentralConnect is sent, so a pipe can open here only if the link outlived the
  // unregistering. openPipe already took the first PipeConnected, so this one belongs to the new
  // pipe and has another id.
  auto reopened = a_->waitFor<PipeConnected>();
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->pipeId, pipe.pipeId);
}

}  // namespace hvx::test::radiod
