// The daemon's radio client on the in-process fake radio and on a transport the test plays,
// on the test engine: the shared two-device script, what the client answers itself when the
// radio is away or refuses it, what an invalidated client ends, and the classic radio's power.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"
#include "platform/radio/client/RadioDeviceClient.h"
#include "platform/radio/fake/FakeRadioAir.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/radio/client/RadioEventRecorder.h"
#include "tests/platform/radio/client/RadioScript.h"

namespace {

using hvx::test::kRadioScriptA;
using hvx::test::kRadioScriptB;
using hvx::test::RecordedRadioDevice;
using platform::radio::RadioMessage;

// Hands each call of the script straight to the air in this process. The calls that return a bool
// give true without a condition, so the script's expectations on them hold here and the recorded
// events do the checking.
class FakeAirScriptBackend : public hvx::test::RadioScriptBackend {
 public:
  std::shared_ptr<platform::RadioServices> join(const std::string& identifier) override { return air->join(identifier); }
  bool setPower(const std::string& device, const std::string& radio, bool on) override {
    // The two flags say which radios to switch, LE first and classic second. "le" gives true and
    // false, "classic" gives false and true, and another text gives true for both.
    air->setPower(device, radio != "classic", radio != "le", on);
    return true;
  }
  bool setHostState(const std::string& device, platform::radio::RadioHostState state) override {
    air->setHostState(device, state);
    return true;
  }
  std::optional<platform::radio::PipeLinkRequirements> linkRequirements(const std::string& device,
                                                                        const std::string& peer) override {
    return air->linkRequirements(device, peer);
  }
  void goAway() override { air->goAway(); }
  bool comeBack() override {
    air->comeBack();
    return true;
  }

  // One air for the whole life of the backend: both devices have to join the same one to see each
  // other, and it stays the same object through goAway() and comeBack().
  std::shared_ptr<platform::FakeRadioAir> air = platform::FakeRadioAir::create();
};

TEST(RadioFakeAirScript, TwoDevicesSeeWhatTheSimulatorGives) {
  platform::TestEngine engine;
  FakeAirScriptBackend backend;
  // The 2 is a limit in seconds for each step, not for the whole script.
  hvx::test::runRadioScript(backend, engine, 2);
}

// A radio the test plays: what the device sent, and what the test answers.
class ScriptedRadioTransport : public platform::RadioTransport {
 public:
  // A refusal returns before the queue and the handlers are stored, so the tests call answer() and
  // end() only on a transport that did start.
  bool start(platform::Queue queue, Handlers handlers, std::string* error) override {
    if (refuseStart) {
      if (error) *error = "no radio here";
      return false;
    }
    queue_ = queue;
    handlers_ = std::move(handlers);
    return true;
  }
  // Messages are kept in the order they were sent and nothing replies to them: a request stays
  // pending until the test calls answer() or end().
  void send(const RadioMessage& message) override { sent.push_back(message); }
  void close() override { closed = true; }

  // Delivers on the queue given to start(), so nothing arrives until the engine runs. Whether the
  // transport is closed is checked at delivery, not here: an answer posted before close() and run
  // after it is dropped. The task holds a bare pointer, so the transport must live until the queue
  // has run.
  void answer(RadioMessage message) {
    queue_.async([this, message = std::move(message)]() mutable {
      if (!closed) handlers_.onMessage(std::move(message), {});
    });
  }
  // Tells the client that the radio is gone but leaves the closed flag alone. An answer posted
  // later still reaches the handlers unless the client has called close() by then.
  void end() {
    queue_.async([this] {
      if (!closed) handlers_.onEnded("test ended it");
    });
  }
  template <class M>
  std::vector<M> sentOf() const {
    // Copies of the messages of one type, in sending order; the others are skipped. Messages of
    // earlier steps stay in the list, so the counts in the tests run from the start of the
    // transport.
    std::vector<M> found;
    for (const RadioMessage& m : sent) {
      if (const M* typed = std::get_if<M>(&m)) found.push_back(*typed);
    }
    return found;
  }

  bool refuseStart = false;
  bool closed = false;
  std::vector<RadioMessage> sent;

 private:
  platform::Queue queue_;
  Handlers handlers_;
};

class RadioDeviceClientScriptedTest : public ::testing::Test {
 protected:
  void join() {
    // The client gets this one transport and no means to make another, unlike in the reconnect
    // fixture below. That decides what it reports once the radio is lost.
    client = platform::RadioDeviceClient::create(kRadioScriptA, transport);
    // The name table makes the recorded events say B in place of the long identifier.
    device = std::make_unique<RecordedRadioDevice>(client, platform::Queue::main(),
                                                   std::map<std::string, std::string>{{kRadioScriptB, "B"}});
    engine.runReady();
  }
  // Plays a radio that welcomes the device. The answer to the hello is queued ahead of the state,
  // so the client has joined when it learns which radios are on.
  void accept(bool le = true, bool classic = true) {
    transport->answer(platform::radio::RadioHelloAnswer{true, kRadioScriptA, std::nullopt});
    transport->answer(platform::radio::RadioStateEvent{le, classic});
    engine.runReady();
  }
  // Runs what is ready, then hands over the events and leaves the log empty. Each check therefore
  // covers just what came since the last call, and a call whose result is ignored throws away the
  // events of the setup.
  std::vector<std::string> events() {
    engine.runReady();
    return std::exchange(device->log->events, {});
  }

  // Declared first and so destroyed last, after the device and the client whose work runs on it.
  platform::TestEngine engine;
  std::shared_ptr<ScriptedRadioTransport> transport = std::make_shared<ScriptedRadioTransport>();
  std::shared_ptr<platform::RadioDeviceClient> client;
  std::unique_ptr<RecordedRadioDevice> device;
};

TEST_F(RadioDeviceClientScriptedTest, SaysHelloWithItsIdentifierAndReportsTheStateItIsGiven) {
  join();
  ASSERT_EQ(transport->sentOf<platform::radio::RadioHello>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::RadioHello>()[0].identifier, kRadioScriptA);
  EXPECT_TRUE(events().empty());  // nothing is reported before the radio answers
  accept(true, false);
  // The classic radio is the one that is off, and both the central and the pipes stand on it: they
  // report 4, while LE reports 3 for on.
  EXPECT_EQ(events(), (std::vector<std::string>{"le.state 3", "central.state 4", "pipes.state 4"}));
}

TEST_F(RadioDeviceClientScriptedTest, ASendPendingWhenTheRadioGoesAwayCompletesOnceWithRadioGone) {
  join();
  accept();
  events();
  const auto peer = platform::RadioUUID::fromString(kRadioScriptB);
  device->velith->sendDataToPeer(hvx::test::radioScriptBytes("lost"), peer);
  // Lets the datagram reach the transport before the radio ends, so that it is really pending
  // there and not still waiting inside the client.
  engine.runReady();
  ASSERT_EQ(transport->sentOf<platform::radio::LeSend>().size(), 1u);
  transport->end();
  // The pending datagram fails before the states change. The central and the pipes report 2,
  // unsupported, because this client has no other transport to try; a client that can try again
  // reports 4 at this point.
  EXPECT_EQ(events(), (std::vector<std::string>{"le.sent B lost error 5", "le.state 2", "central.state 2",
                                                "pipes.state 2"}));
  // The late answer of the gone radio is not a second completion; a new send completes at once.
  transport->answer(platform::radio::LeSent{kRadioScriptB, 1, std::nullopt});
  device->velith->sendDataToPeer(hvx::test::radioScriptBytes("after"), peer);
  EXPECT_EQ(events(), (std::vector<std::string>{"le.sent B after error 5"}));
  // Still the one message from before: the second datagram was failed by the client itself and did
  // not reach the transport.
  EXPECT_EQ(transport->sentOf<platform::radio::LeSend>().size(), 1u);
  EXPECT_TRUE(client->isGone());
}

TEST_F(RadioDeviceClientScriptedTest, ARadioThatCannotBeReachedOrRefusesTheHelloIsReportedUnsupported) {
  struct Case {
    const char* what;
    bool refuseStart;
  };
  for (const Case& c : {Case{"unreachable", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.what);
    // Each case needs its own transport, because the client of the case before has used up the
    // last one.
    transport = std::make_shared<ScriptedRadioTransport>();
    // Set before join(), which is where the client starts the transport.
    transport->refuseStart = c.refuseStart;
    join();
    // A datagram sent before the answer completes once, whichever way the radio is lost.
    device->velith->sendDataToPeer(hvx::test::radioScriptBytes("early"), platform::RadioUUID::fromString(kRadioScriptB));
    engine.runReady();
    if (!c.refuseStart) {
      // Only a transport that started can answer. In the unreachable case the failed start has
      // already settled the outcome.
      transport->answer(platform::radio::RadioHelloAnswer{false, "", std::string("another connected device has this identifier")});
    }
    std::vector<std::string> seen = events();
    // Sorted, so that it does not matter where the failed datagram falls among the three state
    // reports.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"central.state 2", "le.sent B early error 5", "le.state 2", "pipes.state 2"}));
    EXPECT_TRUE(client->isGone());
    // Requests are answered here, each once.
    device->velith->connectToPeer(platform::RadioUUID::fromString(kRadioScriptB));
    device->velith->startAdvertisingOfTypeWithData(0, {});
    device->pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"le.connected B error 5", "le.advertising.failed 0 error 5",
                                                  "pipes.registered com.vexlo.hvx error 5"}));
  }
}

TEST_F(RadioDeviceClientScriptedTest, AnInvalidatedClientEndsWhatItStartedAndHearsNothingMore) {
  join();
  accept();
  events();
  device->velith->startAdvertisingOfTypeWithData(2, hvx::test::radioScriptBytes("x"));
  device->velith->startScanningForTypeWithDataPeers(1, {}, std::nullopt);
  device->pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
  engine.runReady();
  // The test did not ask for this connection; it stands for one that the peer opened. The client
  // has to count it as its own all the same, since invalidate() must end it.
  transport->answer(platform::radio::LeConnected{kRadioScriptB, std::nullopt});
  EXPECT_EQ(events(), (std::vector<std::string>{"le.connected B"}));

  device->velith->invalidate();
  device->pipes->invalidate();
  // Posted after both services were invalidated, so the check below would catch a datagram that
  // still got through to the delegate.
  transport->answer(platform::radio::LeReceived{kRadioScriptB, hvx::test::radioScriptBytes("too late")});
  // The call also runs the engine, so what the two invalidations put on a queue is done before the
  // sent messages are counted.
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(transport->sentOf<platform::radio::LeDisconnect>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::LeDisconnect>()[0].peer, kRadioScriptB);
  ASSERT_EQ(transport->sentOf<platform::radio::LeAdvertiseStop>().size(), 1u);
  // The stop messages have to name the types that were started, 2 for advertising and 1 for
  // scanning.
  EXPECT_EQ(transport->sentOf<platform::radio::LeAdvertiseStop>()[0].type, 2);
  ASSERT_EQ(transport->sentOf<platform::radio::LeScanStop>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::LeScanStop>()[0].type, 1);
  ASSERT_EQ(transport->sentOf<platform::radio::PipeUnregister>().size(), 1u);
}

TEST_F(RadioDeviceClientScriptedTest, ADatagramAboveTheWireLimitFailsWithoutBeingSent) {
  join();
  accept();
  events();
  // One byte over the limit, the shortest datagram that has to fail.
  device->velith->sendDataToPeer(hvx::Data(platform::radio::RadioWireLimits::kMaxDatagramLength + 1, 'x'),
                                 platform::RadioUUID::fromString(kRadioScriptB));
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  // Error 6 sets this apart from the error 5 of a radio that is gone: the radio is on here and it
  // is the length that is refused.
  EXPECT_NE(seen[0].find(" error 6"), std::string::npos);
  EXPECT_TRUE(transport->sentOf<platform::radio::LeSend>().empty());
}

// A radio reached through a new transport at each attempt: the test says whether one is there
// to start, and answers on the one that started.
class RadioDeviceClientReconnectTest : public RadioDeviceClientScriptedTest {
 protected:
  // Used in place of join(). The client gets a function that it calls for each attempt, and each
  // call replaces the transport member, so a test must read that member again after a reconnect.
  // Whether the radio is there is read at the moment of the attempt.
  void SetUp() override {
    client = platform::RadioDeviceClient::create(kRadioScriptA, [this]() -> std::shared_ptr<platform::RadioTransport> {
      // Noted before the outcome is known, so that failed attempts count as well.
      attempts.push_back(platform::Clock::monotonicNow());
      transport = std::make_shared<ScriptedRadioTransport>();
      transport->refuseStart = !radioThere;
      return transport;
    });
    device = std::make_unique<RecordedRadioDevice>(client, platform::Queue::main(),
                                                   std::map<std::string, std::string>{{kRadioScriptB, "B"}});
    engine.runReady();
  }
  // Forgets the attempts so far: the next ones are counted from now.
  double countFromNow() {
    attempts.clear();
    return platform::Clock::monotonicNow();
  }
  // The attempts counted, in seconds after `since`.
  std::vector<double> attemptsSince(double since) const {
    std::vector<double> after;
    // Times relative to the loss: attempts at 100, 101 and 103 with a loss at 100 give 0, 1 and 3.
    for (double at : attempts) after.push_back(at - since);
    return after;
  }

  bool radioThere = true;
  std::vector<double> attempts;  // monotonic times
};

TEST_F(RadioDeviceClientReconnectTest, TriesAgainAtOnceThenBacksOffAndHoldsAgainWhatItsClientsHeld) {
  accept();
  device->pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
  device->velith->startAdvertisingOfTypeWithData(2, hvx::test::radioScriptBytes("x"));
  device->velith->startScanningForTypeWithDataPeers(1, {}, std::nullopt);
  // A second scan beside type 1. It is stopped while the radio is away, to show that only what is
  // still held is asked for again.
  device->velith->startScanningForTypeWithDataPeers(3, {}, std::nullopt);
  engine.runReady();
  events();

  // Must come before end(): the first new attempt is made at once and would otherwise find the
  // radio.
  radioThere = false;
  const double lostAt = countFromNow();
  transport->end();
  // Reported off once, however many attempts find nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{"le.state 2", "central.state 4", "pipes.state 4"}));
  // Gone for now but not for good: the client keeps trying, which is also why the classic states
  // above are 4 and not 2.
  EXPECT_TRUE(client->isGone());
  EXPECT_FALSE(client->isGoneForGood());
  device->velith->stopScanningForType(3);  // no longer held: not asked for again
  engine.advance(181);
  // The gaps double from 1 to 2, 4, 8 and 16 seconds and then stay at 30, so 31 is followed by 61
  // and 91. The advance of 181 seconds ends exactly on the eleventh attempt.
  EXPECT_EQ(attemptsSince(lostAt), (std::vector<double>{0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181}));
  EXPECT_TRUE(events().empty());

  // The radio is back: the next attempt says hello and asks again, behind it, for what the
  // clients hold; the radio's answer reports it on.
  radioThere = true;
  // One more gap of 30 seconds, from 181 to 211, so exactly one attempt finds the radio.
  engine.advance(30);
  ASSERT_EQ(attemptsSince(lostAt).back(), 211);
  // The transport is new, so the list holds this attempt alone: the hello, the endpoint, the
  // advertisement and the scan of type 1. The stopped scan of type 3 would make it five.
  ASSERT_EQ(transport->sent.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<platform::radio::RadioHello>(transport->sent[0]));
  ASSERT_EQ(transport->sentOf<platform::radio::PipeRegister>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::PipeRegister>()[0].endpoint, "com.vexlo.hvx");
  ASSERT_EQ(transport->sentOf<platform::radio::LeAdvertiseStart>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::LeAdvertiseStart>()[0].data, hvx::test::radioScriptBytes("x"));
  ASSERT_EQ(transport->sentOf<platform::radio::LeScanStart>().size(), 1u);
  EXPECT_EQ(transport->sentOf<platform::radio::LeScanStart>()[0].type, 1);
  EXPECT_TRUE(events().empty()) << "nothing is reported before the radio answers";
  accept();
  EXPECT_EQ(events(), (std::vector<std::string>{"le.state 3", "central.state 5", "pipes.state 5"}));
  EXPECT_TRUE(client->isConnected());

  // Joined again: the next loss is tried again at once.
  const double lostAgainAt = countFromNow();
  transport->end();
  engine.runReady();
  // The wait has started over at zero after the successful join; without that, the next attempt
  // would come 30 seconds later and the list would be empty.
  EXPECT_EQ(attemptsSince(lostAgainAt), (std::vector<double>{0}));
}

TEST_F(RadioDeviceClientReconnectTest, ARefusedHelloOrAShutdownIsNotTriedAgain) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  // The actions reach the transport and the client through the fixture when they are called, so
  // they act on the ones that SetUp() has just made for their row.
  const std::vector<Case> cases{
      {"refused", [this] {
         transport->answer(platform::radio::RadioHelloAnswer{false, "", std::string("the identifier is not a UUID")});
       }},
      {"shut down", [this] { client->shutdown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    attempts.clear();
    // Called again by hand to get a new client for each row. The attempts are cleared first, so
    // the one counted next belongs to this row.
    SetUp();
    ASSERT_EQ(attempts.size(), 1u);
    c.end();
    // Long enough for eight attempts if the client did try again: at 0, 1, 3, 7, 15, 31, 61 and 91
    // seconds.
    engine.advance(120);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(client->isGoneForGood());
    EXPECT_EQ(client->classicState(), platform::kBluetoothStateUnsupported);
  }
}

// The fake's classic radio: power off ends the link and its pipe on both sides and fails the
// request that waited; power on brings the link back for a request made again.
TEST(RadioFakeAirClassic, PowerOffEndsTheLinkAndThePipeOnBothSides) {
  platform::TestEngine engine;
  auto air = platform::FakeRadioAir::create();
  const std::map<std::string, std::string> names{{kRadioScriptA, "A"}, {kRadioScriptB, "B"}};
  RecordedRadioDevice a(air->join(kRadioScriptA), platform::Queue::main(), names);
  RecordedRadioDevice b(air->join(kRadioScriptB), platform::Queue::main(), names);
  engine.runReady();
  a.pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
  b.pipes->registerEndpointTypePriority("com.vexlo.hvx", 1, 1);
  // Both endpoints are registered before A connects, so the link finds one on each side and opens
  // a single pipe.
  a.central->connectPeripheral(a.central->retrievePeripheralsWithIdentifiers({*platform::RadioUUID::fromString(kRadioScriptB)})[0]);
  engine.runReady();
  ASSERT_EQ(air->openPipeCount(), 1u);
  a.log->events.clear();
  b.log->events.clear();

  // The flags pick the classic radio alone and switch it off. LE stays on, which is why neither
  // list below has an LE event.
  air->setPower(kRadioScriptB, false, true, false);
  engine.runReady();
  EXPECT_EQ(air->openPipeCount(), 0u);
  // The pipe ends before the link that carried it. A's own radio is still on, so A gets no state
  // events.
  EXPECT_EQ(a.log->events, (std::vector<std::string>{"pipes.disconnected com.vexlo.hvx B error 4",
                                                    "central.disconnected B error 4"}));
  // B did not ask for the connection, so its central reports no disconnect, only the new state.
  EXPECT_EQ(b.log->events, (std::vector<std::string>{"pipes.disconnected com.vexlo.hvx A error 4", "central.state 4",
                                                    "pipes.state 4"}));
  EXPECT_EQ(air->endpoints(kRadioScriptB), (std::vector<std::string>{"com.vexlo.hvx"}));  // kept while off
}

}  // namespace
