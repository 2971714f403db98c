// Devices that die or misbehave on hvx-radiod: their peers hear of it and the others are
// served on.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/plist/BinaryPlistWriter.h"
#include "tests/tools/hvx-radiod/RadiodFixture.h"

namespace hvx::test::radiod {

using namespace platform::radio;

namespace {

// Kills, abuses or stalls one device and checks that the simulator limits the damage to it. Each
// test first builds links, so that the surviving devices have something to lose, then causes the
// trouble and waits for what the peers are told. expectServed is the closing probe that the rest
// still works; it needs an LE link between its two devices. Misbehaviour that differs only in the
// bytes sent is a table run through one parameterized test.
class RadiodDeviceLossTest : public RadiodTwoDeviceTest {
 protected:
  // A and C still exchange a datagram both ways.
  void expectServed(RadioTestDevice& x, RadioTestDevice& y) {
    // One datagram goes from x to y and its completion comes back to x. To cover both directions a
    // test calls this twice with the devices swapped.
    ASSERT_TRUE(x.send(LeSend{y.identifier(), 50, {5, 0}}));
    auto got = y.waitFor<LeReceived>([](const LeReceived& r) { return r.data == hvx::Data{5, 0}; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->peer, x.identifier());
    EXPECT_TRUE(x.waitFor<LeSent>([](const LeSent& s) { return s.sendId == 50 && !s.error; }));
  }
};

// Builds a frame by hand so that a test can send bodies the normal encoder would not produce. The
// length comes first as four bytes, highest first, and counts the body alone: "junk" becomes 00 00
// 00 04 and then its four bytes, and a body of 300 bytes starts with 00 00 01 2C.
hvx::Data radiodFrameOfBody(const hvx::Data& body) {
  hvx::Data frame{static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                  static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace

TEST_F(RadiodDeviceLossTest, ADeviceThatDiesIsHeardByItsPeerAndTheOthersAreServedOn) {
  std::unique_ptr<RadioTestDevice> c = connectDevice(kRadiodDeviceC);
  ASSERT_TRUE(c);
  leConnect(*a_, *b_);
  leConnect(*a_, *c);
  OpenPipe pipe = openPipe(*a_, *b_);
  ASSERT_TRUE(b_->send(CentralConnect{kRadiodDeviceC}));  // waiting requests of the dead go with it
  b_.reset();  // B's process is gone: its socket and its pipe end close
  // openPipe moved this descriptor out of the device object, so destroying b_ does not close it. A
  // process that dies loses both, hence the two resets.
  pipe.peripheral.reset();

  // A had an LE link, a pipe and a central link to B, and each of them ends with a message of its
  // own.
  auto le = a_->waitFor<LeDisconnected>();
  ASSERT_TRUE(le);
  EXPECT_EQ(le->peer, kRadiodDeviceB);
  EXPECT_EQ(le->reason, "peer disconnected");
  EXPECT_TRUE(a_->waitFor<PipeDisconnected>());
  EXPECT_TRUE(a_->waitFor<CentralDisconnected>());
  EXPECT_TRUE(pipeEnds(pipe.central.get()));
  expectServed(*a_, *c);
  expectServed(*c, *a_);
  const hvx::Value::Array devices = server_.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(server_.device(kRadiodDeviceB).empty());
  EXPECT_TRUE(server_.device(kRadiodDeviceC).find("central")->arrayValue()->empty());
  // Its identifier is free again.
  EXPECT_TRUE(connectDevice(kRadiodDeviceB));
}

namespace {

// act returns whether its bytes could be sent; false fails the test before any effect is checked.
struct RadiodMisbehaviour {
  const char* name;
  std::function<bool(RadioTestDevice&)> act;
  bool closes;  // the simulator ends this device's connection; else it answers `error`
};

// GoogleTest finds this by argument lookup and prints the case name instead of the bytes of the
// struct.
void PrintTo(const RadiodMisbehaviour& c, std::ostream* os) { *os << c.name; }

class RadiodMisbehaviourTest : public RadiodDeviceLossTest, public ::testing::WithParamInterface<RadiodMisbehaviour> {};

// The frame itself is a well-formed LeConnect, so the attached descriptor is the only thing wrong
// with it. One end of the pair goes to the queue, and the other stays open until the function
// returns.
bool sendDescriptor(RadioTestDevice& device) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  hvx::UniqueFd kept(pair[1]);
  RadioSendQueue queue;
  queue.push(*encodeRadioFrame(LeConnect{kRadiodDeviceA}), hvx::UniqueFd(pair[0]));
  return queue.flush(device.fd()) == RadioSendQueue::Flush::done;
}

}  // namespace

TEST_P(RadiodMisbehaviourTest, HurtsOnlyItself) {
  std::unique_ptr<RadioTestDevice> c = connectDevice(kRadiodDeviceC);
  ASSERT_TRUE(c);
  // Gives A a link to C: its loss is what A must hear when C is cut off, and its survival is what
  // expectServed uses when C only gets an error.
  leConnect(*a_, *c);
  ASSERT_TRUE(GetParam().act(*c));
  if (GetParam().closes) {
    EXPECT_TRUE(c->waitForEnd());
    auto le = a_->waitFor<LeDisconnected>();
    ASSERT_TRUE(le);
    EXPECT_EQ(le->peer, kRadiodDeviceC);
  } else {
    EXPECT_TRUE(c->waitFor<RadioErrorEvent>());
    expectServed(*c, *a_);
  }
  // A and B link up only now, after the trouble, so this also shows that the simulator still takes
  // new connects.
  leConnect(*a_, *b_);
  expectServed(*a_, *b_);
}

// Input that breaks the framing, does not parse or carries a descriptor ends the connection. A
// readable message that is wrong in its content gets an error and the connection stays. The names
// become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadiodMisbehaviourTest,
    ::testing::Values(
        RadiodMisbehaviour{"LengthAboveTheLimit", [](RadioTestDevice& d) { return d.sendBytes({0xFF, 0xFF, 0xFF, 0xFF}); },
                           true},
        RadiodMisbehaviour{"BodyNotAPropertyList",
                           [](RadioTestDevice& d) { return d.sendBytes(radiodFrameOfBody({'j', 'u', 'n', 'k'})); }, true},
        RadiodMisbehaviour{"ADescriptor", sendDescriptor, true},
        RadiodMisbehaviour{"UnknownOp",
                           [](RadioTestDevice& d) {
                             hvx::PlistEncodeResult body =
                                 hvx::BinaryPlistWriter::encode(hvx::Value(hvx::ValueDictionary{{"op", "le.warp"}}));
                             return d.sendBytes(radiodFrameOfBody(*body.bytes));
                           },
                           false},
        RadiodMisbehaviour{"ASimulatorMessage",
                           [](RadioTestDevice& d) { return d.send(LeReceived{kRadiodDeviceA, {1}}); }, false},
        RadiodMisbehaviour{"ASecondHello", [](RadioTestDevice& d) { return d.send(RadioHello{kRadiodDeviceC}); },
                           false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(RadiodDeviceLossTest, HellosThatCannotBeTakenAreRefused) {
  std::string error;
  // This is A's identifier in lower case, and it still counts as taken.
  EXPECT_FALSE(RadioTestDevice::connect(server_.socketPath(), "0f6c1d2e-3a4b-4c5d-8e9f-00112233aa01", &error));
  EXPECT_EQ(error, "another connected device has this identifier");
  EXPECT_FALSE(RadioTestDevice::connect(server_.socketPath(), "radio-1", &error));
  EXPECT_EQ(error, "the identifier is not a UUID");
  // Before its hello a device is told to say it first.
  std::unique_ptr<RadioTestDevice> raw = RadioTestDevice::connectRaw(server_.socketPath());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->send(LeConnect{kRadiodDeviceA}));
  auto first = raw->waitFor<RadioErrorEvent>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error, "hello first");
  leConnect(*a_, *b_);
  expectServed(*a_, *b_);
}

TEST_F(RadiodDeviceLossTest, ADeviceThatStopsReadingIsDisconnectedAlone) {
  std::unique_ptr<RadioTestDevice> c = connectDevice(kRadiodDeviceC);
  ASSERT_TRUE(c);
  leConnect(*a_, *c);
  leConnect(*a_, *b_);
  // A floods C, which never reads: the simulator's queue for C overruns (8 MiB) and C is cut off.
  const hvx::Data datagram(RadioWireLimits::kMaxDatagramLength, 0x77);
  // waitFor removes the event it finds, so the result has to be kept; waiting again after a hit
  // would find nothing.
  bool cut = false;
  for (uint64_t id = 1; id <= 400 && !cut; ++id) {
    ASSERT_TRUE(a_->send(LeSend{kRadiodDeviceC, id, datagram}));
    // A looks for the cut after every 50 sends with a short wait, at most eight times, so the
    // flood stops soon after C is gone.
    if (id % 50 == 0) {
      cut = a_->waitFor<LeDisconnected>([](const LeDisconnected& d) { return d.peer == kRadiodDeviceC; }, 1).has_value();
    }
  }
  // The cut may come only after the last send, so one more wait with the default time follows.
  if (!cut) cut = a_->waitFor<LeDisconnected>([](const LeDisconnected& d) { return d.peer == kRadiodDeviceC; }).has_value();
  EXPECT_TRUE(cut);
  expectServed(*a_, *b_);
}

}  // namespace hvx::test::radiod
