// The faults admin scripts on hvx-radiod, each with what a device observes of it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/hvx-radiod/RadiodFixture.h"

namespace hvx::test::radiod {

using namespace platform::radio;

namespace {

// Runs each scripted fault as a table case: the faults are set on the direction from A to B, then
// a scenario function sends traffic and checks what both devices see. The fixture is declared
// ahead because the case struct names it in its scenario type, while the fixture needs the
// finished struct as its parameter type. Faults given as a count are used up by traffic, so
// scenarios send one item more than the count to see normal service return, or try the other
// direction. A separate test starts its own servers to compare two runs with one seed.
class RadiodFaultTest;

struct RadiodFaultCase {
  const char* name;
  hvx::ValueDictionary faults;  // set on A -> B before the scenario; empty: none
  std::function<void(RadiodFaultTest&)> scenario;
};

void PrintTo(const RadiodFaultCase& c, std::ostream* os) { *os << c.name; }

// The scenarios are free functions and cannot reach the protected members of the base fixture, so
// these public methods pass them on.
class RadiodFaultTest : public RadiodTwoDeviceTest, public ::testing::WithParamInterface<RadiodFaultCase> {
 public:
  RadioTestDevice& a() { return *a_; }
  RadioTestDevice& b() { return *b_; }
  RadioServerProcess& server() { return server_; }
  void connectLe() { leConnect(*a_, *b_); }
  OpenPipe pipe() { return openPipe(*a_, *b_); }
};

// With a drop count of 1 the first datagram is lost and the second gets through. The sender cannot
// tell: both sends complete without an error.
void droppedDatagramCompletesAndIsNeverDelivered(RadiodFaultTest& t) {
  t.connectLe();
  ASSERT_TRUE(t.a().send(LeSend{kRadiodDeviceB, 1, {'d', 'r', 'o', 'p'}}));
  ASSERT_TRUE(t.a().send(LeSend{kRadiodDeviceB, 2, {'k', 'e', 'e', 'p'}}));
  for (uint64_t id : {uint64_t{1}, uint64_t{2}}) {
    auto sent = t.a().waitFor<LeSent>([&](const LeSent& s) { return s.sendId == id; });
    ASSERT_TRUE(sent) << id;
    EXPECT_FALSE(sent->error) << id;
  }
  // The second arrives, and nothing came before it: datagrams are delivered in order.
  auto received = t.b().waitFor<LeReceived>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, (hvx::Data{'k', 'e', 'e', 'p'}));
  // The wait above took "keep" out of the queue, so a datagram still held here would be the
  // dropped one arriving late.
  EXPECT_FALSE(t.b().holds([](const RadioMessage& m) { return std::holds_alternative<LeReceived>(m); }));
}

// The count of 1 stands for one datagram, and within it one byte of the 200 changes. With the mask
// 0x24 that byte turns from 0x3C into 0x18. The test does not fix its position, so it searches for
// it.
void corruptedDatagramDiffersInExactlyTheFlippedBits(RadiodFaultTest& t) {
  t.connectLe();
  const hvx::Data sent(200, 0x3C);
  ASSERT_TRUE(t.a().send(LeSend{kRadiodDeviceB, 1, sent}));
  ASSERT_TRUE(t.a().send(LeSend{kRadiodDeviceB, 2, sent}));
  auto corrupted = t.b().waitFor<LeReceived>();
  auto intact = t.b().waitFor<LeReceived>();
  ASSERT_TRUE(corrupted && intact);
  // The loop below indexes both buffers by the sent size, so a length that differs has to stop the
  // test here.
  ASSERT_EQ(corrupted->data.size(), sent.size());
  size_t differing = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (corrupted->data[i] == sent[i]) continue;
    ++differing;
    EXPECT_EQ(corrupted->data[i] ^ sent[i], 0x24) << i;
  }
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(intact->data, sent);  // the count was one
}

// On a pipe the count is in bytes: 3 changes the first three bytes and leaves the other three as
// they were. The faults were set before the pipe existed and still apply to it. A connects, so the
// central end writes in the faulty direction.
void corruptedPipeBytesDifferInExactlyTheFlippedBits(RadiodFaultTest& t) {
  RadiodTwoDeviceTest::OpenPipe pipe = t.pipe();
  const hvx::Data sent{0x00, 0x0F, 0xF0, 0xFF, 0x11, 0x22};
  ASSERT_TRUE(writeAllToPipe(pipe.central.get(), sent));
  std::optional<hvx::Data> got = readFromPipe(pipe.peripheral.get(), sent.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (hvx::Data{0x81, 0x8E, 0x71, 0xFF, 0x11, 0x22}));  // the first three XOR 0x81
  // The other direction is untouched.
  ASSERT_TRUE(writeAllToPipe(pipe.peripheral.get(), sent));
  std::optional<hvx::Data> back = readFromPipe(pipe.central.get(), sent.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sent);
}

void largeWriteOnASlowPipeComesBackPartial(RadiodFaultTest& t) {
  RadiodTwoDeviceTest::OpenPipe pipe = t.pipe();
  hvx::Data large(1024 * 1024);
  // The pattern repeats every 251 bytes, which does not divide any power of two, so a block of
  // buffer size lost or repeated would show.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i % 251);
  // MSG_DONTWAIT makes the call take what fits and return; a blocking send of 1 MiB would sit
  // there while this same thread is the one that should read. MSG_NOSIGNAL turns a closed peer
  // into an error instead of a signal that ends the process.
  const ssize_t wrote = ::send(pipe.central.get(), large.data(), large.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ASSERT_GT(wrote, 0);
  EXPECT_LT(static_cast<size_t>(wrote), large.size());
  // What was taken arrives intact, in order (1000 bytes at 2000 a second).
  std::optional<hvx::Data> got = readFromPipe(pipe.peripheral.get(), 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hvx::Data(large.begin(), large.begin() + 1000));
}

void disconnectEndsThePipeOnBothSides(RadiodFaultTest& t) {
  RadiodTwoDeviceTest::OpenPipe pipe = t.pipe();
  // The admin call names B first although A made the connect; the link ends for both all the same.
  ASSERT_TRUE(t.server().disconnect(kRadiodDeviceB, kRadiodDeviceA));
  for (RadioTestDevice* side : {&t.a(), &t.b()}) {
    auto ended = side->waitFor<PipeDisconnected>();
    ASSERT_TRUE(ended) << side->identifier();
    EXPECT_EQ(ended->reason, "disconnected");
  }
  auto central = t.a().waitFor<CentralDisconnected>();
  ASSERT_TRUE(central);
  EXPECT_EQ(central->peripheral, kRadiodDeviceB);
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  EXPECT_TRUE(pipeEnds(pipe.peripheral.get()));
}

// Classic and LE draw on one count of 2: the classic connect uses the first refusal, the LE
// connect the second, and the third attempt goes through.
void refusedConnectsAreReportedAsFailures(RadiodFaultTest& t) {
  ASSERT_TRUE(t.a().send(CentralConnect{kRadiodDeviceB}));
  auto failed = t.a().waitFor<CentralConnectFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "refused");
  ASSERT_TRUE(t.a().send(LeConnect{kRadiodDeviceB}));
  // LE has no failure message of its own here: a refusal comes as LeConnected with its error set.
  auto le = t.a().waitFor<LeConnected>();
  ASSERT_TRUE(le);
  EXPECT_EQ(le->error, "refused");
  // The count is used up; the other direction was never refused.
  ASSERT_TRUE(t.a().send(CentralConnect{kRadiodDeviceB}));
  EXPECT_TRUE(t.a().waitFor<CentralConnected>());
  ASSERT_TRUE(t.b().send(LeConnect{kRadiodDeviceA}));
  auto reverse = t.b().waitFor<LeConnected>();
  ASSERT_TRUE(reverse);
  EXPECT_FALSE(reverse->error);
}

void powerOffThenOn(RadiodFaultTest& t) {
  RadiodTwoDeviceTest::OpenPipe pipe = t.pipe();
  ASSERT_TRUE(t.server().power(kRadiodDeviceB, "classic", false));
  auto off = t.b().waitFor<RadioStateEvent>();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->classic);
  // Only the classic radio was switched, so LE must still be reported as on.
  EXPECT_TRUE(off->le);
  for (RadioTestDevice* side : {&t.a(), &t.b()}) {
    auto ended = side->waitFor<PipeDisconnected>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "powered off");
  }
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  ASSERT_TRUE(t.a().waitFor<CentralDisconnected>());
  // While it is off a connect waits; switching it on completes it and opens the pipe again.
  ASSERT_TRUE(t.a().send(CentralConnect{kRadiodDeviceB}));
  ASSERT_TRUE(t.server().power(kRadiodDeviceB, "classic", true));
  auto on = t.b().waitFor<RadioStateEvent>();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->classic);
  EXPECT_TRUE(t.a().waitFor<CentralConnected>());
  // waitForMessage is used because the descriptor comes beside the message. Neither device
  // registers its endpoint again, so the registrations have outlasted the power cycle.
  auto reopened = t.b().waitForMessage([](const RadioMessage& m) { return std::holds_alternative<PipeConnected>(m); });
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->descriptor.valid());
}

}  // namespace

TEST_P(RadiodFaultTest, ActsAsScripted) {
  const RadiodFaultCase& c = GetParam();
  // The faults have to be in place before the scenario starts, since the counts apply from its
  // first traffic on.
  if (!c.faults.empty()) {
    ASSERT_TRUE(server_.setFaults(kRadiodDeviceA, kRadiodDeviceB, c.faults));
  }
  c.scenario(*this);
}

// The numbers here are repeated in the scenarios as expected results, such as the mask 0x24 or the
// two refusals, so change both together.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadiodFaultTest,
    ::testing::Values(
        RadiodFaultCase{"DroppedDatagram", {{"drop", int64_t{1}}}, droppedDatagramCompletesAndIsNeverDelivered},
        RadiodFaultCase{"CorruptedDatagram", {{"corrupt", int64_t{1}}, {"corruptMask", int64_t{0x24}}},
                        corruptedDatagramDiffersInExactlyTheFlippedBits},
        RadiodFaultCase{"CorruptedPipeBytes", {{"corruptBytes", int64_t{3}}, {"corruptMask", int64_t{0x81}}},
                        corruptedPipeBytesDifferInExactlyTheFlippedBits},
        RadiodFaultCase{"SlowPipe", {{"slow", int64_t{2000}}}, largeWriteOnASlowPipeComesBackPartial},
        RadiodFaultCase{"Disconnect", {}, disconnectEndsThePipeOnBothSides},
        RadiodFaultCase{"RefusedConnects", {{"refuseConnects", int64_t{2}}}, refusedConnectsAreReportedAsFailures},
        RadiodFaultCase{"PowerOffThenOn", {}, powerOffThenOn}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RadiodFaultRateTest, TheSameSeedDropsTheSameDatagrams) {
  // Two runs with one seed and one traffic drop alike; the rate is neither none nor all.
  std::vector<std::vector<uint64_t>> runs;
  // Each run starts a fresh server, so both begin from the same state of seed 42 and not where the
  // first run stopped.
  for (int run = 0; run < 2; ++run) {
    RadioServerProcess server(HVX_RADIOD, {"--seed", "42"});
    ASSERT_TRUE(server.start());
    std::string error;
    auto a = RadioTestDevice::connect(server.socketPath(), kRadiodDeviceA, &error);
    auto b = RadioTestDevice::connect(server.socketPath(), kRadiodDeviceB, &error);
    ASSERT_TRUE(a && b) << error;
    ASSERT_TRUE(server.setFaults(kRadiodDeviceA, kRadiodDeviceB, {{"dropRate", 0.5}}));
    ASSERT_TRUE(a->send(LeConnect{kRadiodDeviceB}));
    ASSERT_TRUE(a->waitFor<LeConnected>());
    constexpr uint64_t kCount = 40;
    // The payload is the id itself, 1 to 40, so the received bytes tell which datagrams survived,
    // and 0 stays free as the end mark.
    for (uint64_t id = 1; id <= kCount; ++id) ASSERT_TRUE(a->send(LeSend{kRadiodDeviceB, id, {static_cast<uint8_t>(id)}}));
    // Dropped datagrams complete too, so this wait ends whatever was lost. It must come before the
    // faults are cleared, or the last datagrams could pass without being subject to the rate.
    ASSERT_TRUE(a->waitFor<LeSent>([](const LeSent& s) { return s.sendId == kCount; }));
    ASSERT_TRUE(server.setFaults(kRadiodDeviceA, kRadiodDeviceB, {}));
    ASSERT_TRUE(a->send(LeSend{kRadiodDeviceB, 999, {0}}));  // never dropped: ends the run
    std::vector<uint64_t> delivered;
    for (;;) {
      auto received = b->waitFor<LeReceived>();
      ASSERT_TRUE(received);
      // Datagrams arrive in order, so once the end mark is here no earlier one can still follow.
      if (received->data == hvx::Data{0}) break;
      delivered.push_back(received->data[0]);
    }
    EXPECT_GT(delivered.size(), 0u);
    EXPECT_LT(delivered.size(), kCount);
    runs.push_back(delivered);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace hvx::test::radiod
