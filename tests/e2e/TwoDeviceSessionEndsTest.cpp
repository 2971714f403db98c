// A call through the relay whose relay, or one side's daemon or client, dies while the call's
// datagrams flow: the sides left end within their deadlines (the reinitiation's, 30 s after the
// packet-loss watch heard 15 s of silence) with reason 6 and let go of what the session held; a
// relay that comes back within the deadline gives the reinitiation its new allocation, and the call
// goes on. The caller sends a datagram every second and B echoes each, as a call's media flows.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/TwoDeviceSessionFixture.h"
#include "tests/support/ChildProcess.h"

namespace {

using hvx::test::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

// The bound within which a side left must hear its session end, from the death.
constexpr std::chrono::seconds kSessionEndsWithin{60};

class TwoDeviceSessionEndsFixture : public hvx::e2e::TwoDeviceSessionFixture {
 protected:
  // B answers, A calls with a datagram a second; returns once two came back (empty on failure).
  std::string connectCall() {
    answerer_ = sessionCommand(harness_.b(), {"answer", "service=" + harness_.service(), "wait=240"});
    if (!answerer_ || !waitForLineStarting(*answerer_, "answering on")) return {};
    caller_ = sessionCommand(harness_.a(), callArguments({"count=1", "hold=yes", "every=1", "wait=240"}));
    if (!caller_) return {};
    const std::optional<std::string> invited = waitForLineStarting(*caller_, "invited ");
    if (!invited || !waitForLineStarting(*caller_, "received 2 ")) return {};
    return invited->substr(invited->rfind(' ') + 1);
  }

  // One whole call first (a datagram there and back, A's end): what a daemon opens once for its
  // first session (its message-hash store, its interface watch) is open before a count is taken.
  bool callOnce() {
    std::unique_ptr<ChildProcess> answerer = sessionCommand(harness_.b(), {"answer", "service=" + harness_.service()});
    if (!answerer || !waitForLineStarting(*answerer, "answering on")) return false;
    std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments({"count=1"}));
    return caller && waitForLineStarting(*answerer, "ended ") && caller->waitForExitCode() == 0 &&
           answerer->waitForExitCode() == 0;
  }

  // Waits for the client's end and checks it is "ended 6", heard within the bound from `since`.
  void expectEndedSixWithin(ChildProcess& client, SteadyClock::time_point since, const char* who) {
    SCOPED_TRACE(who);
    const std::optional<std::string> ended = waitForLineStarting(client, "ended ");
    ASSERT_TRUE(ended) << story(caller_.get(), answerer_.get());
    EXPECT_LT(SteadyClock::now() - since, kSessionEndsWithin) << story(caller_.get(), answerer_.get());
    EXPECT_EQ(*ended, "ended 6") << story(caller_.get(), answerer_.get());
    EXPECT_EQ(client.waitForExitCode(), 0) << story(caller_.get(), answerer_.get());
  }

  // The number of the last datagram the client printed as received (0 for none).
  static int lastReceived(const ChildProcess& client) {
    int last = 0;
    for (const std::string& line : client.lines()) {
      if (line.rfind("received ", 0) != 0) continue;
      const size_t datagram = line.rfind(": datagram ");
      if (datagram != std::string::npos) last = std::atoi(line.c_str() + datagram + 11);
    }
    return last;
  }

  // Waits until the daemon of `device` holds no more descriptors than `count` (bounded).
  bool descriptorsBackTo(const hvx::e2e::TwoDeviceHarness::Device& device, int count) {
    const auto back = [&] { return descriptorsOf(device) <= count; };
    for (int round = 0; round < hvx::e2e::kSessionCaseRounds && !back(); ++round) {
      device.daemon->process().waitUntil(back);
    }
    return back();
  }

  std::unique_ptr<ChildProcess> caller_;
  std::unique_ptr<ChildProcess> answerer_;
};

}  // namespace

// hvx-relayd is SIGKILLed while the datagrams flow and stays away: both packet-loss watches hear
// the silence, the reinitiation runs over the push server but its new allocation cannot be made,
// and both sessions end with 6 at the reinitiation's deadline. Each daemon then holds the
// descriptors it held before the call.
TEST_F(TwoDeviceSessionEndsFixture, ARelayThatDiesEndsBothSessionsWithSixAndFreesWhatTheyHeld) {
  ASSERT_TRUE(callOnce()) << harness_.logs();
  const int descriptorsA = descriptorsOf(harness_.a());
  const int descriptorsB = descriptorsOf(harness_.b());
  const std::string heldByA = descriptorTargetsOf(harness_.a());
  const std::string heldByB = descriptorTargetsOf(harness_.b());
  ASSERT_GT(descriptorsA, 0);
  ASSERT_GT(descriptorsB, 0);
  const std::string sessionID = connectCall();
  ASSERT_FALSE(sessionID.empty()) << story(caller_.get(), answerer_.get());
  harness_.relay().kill9();
  const SteadyClock::time_point killed = SteadyClock::now();

  expectEndedSixWithin(*caller_, killed, "caller");
  expectEndedSixWithin(*answerer_, killed, "answerer");
  for (hvx::e2e::TwoDeviceHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    SCOPED_TRACE(device->name);
    EXPECT_FALSE(device->daemon->waitForLineWith("Session " + sessionID + " reinitiate did not connect again").empty())
        << story(caller_.get(), answerer_.get());
  }
  EXPECT_TRUE(descriptorsBackTo(harness_.a(), descriptorsA))
      << descriptorsOf(harness_.a()) << " descriptors, " << descriptorsA << " before:\n"
      << heldByA << "now:\n" << descriptorTargetsOf(harness_.a()) << story(caller_.get(), answerer_.get());
  EXPECT_TRUE(descriptorsBackTo(harness_.b(), descriptorsB))
      << descriptorsOf(harness_.b()) << " descriptors, " << descriptorsB << " before:\n"
      << heldByB << "now:\n" << descriptorTargetsOf(harness_.b()) << story(caller_.get(), answerer_.get());
}

// hvx-relayd is SIGKILLed and started again on its state (hvx-pushd reads its new ports at the
// next allocation): the reinitiation gets its new allocation, both new links connect, the
// datagrams come back again, and nobody hears an end, past the reinitiation's deadline too.
TEST_F(TwoDeviceSessionEndsFixture, ARelayBackWithinTheDeadlineCarriesTheCallAgain) {
  const std::string sessionID = connectCall();
  ASSERT_FALSE(sessionID.empty()) << story(caller_.get(), answerer_.get());
  harness_.relay().kill9();
  const int lastBeforeKill = lastReceived(*caller_);
  ASSERT_TRUE(harness_.relay().start()) << story(caller_.get(), answerer_.get());

  // Waits until the echo of datagram `number` or a later one came back (or the session ended).
  const auto waitUntilReceived = [&](int number) {
    const auto done = [&] { return lastReceived(*caller_) >= number || lineIndex(*caller_, "ended ") >= 0; };
    for (int round = 0; round < hvx::e2e::kSessionCaseRounds && !done(); ++round) caller_->waitUntil(done);
    return lastReceived(*caller_) >= number;
  };
  // Sent 10 s after the kill or later: it came through the new allocation.
  ASSERT_TRUE(waitUntilReceived(lastBeforeKill + 10)) << story(caller_.get(), answerer_.get());
  for (hvx::e2e::TwoDeviceHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    SCOPED_TRACE(device->name);
    EXPECT_FALSE(device->daemon->waitForLineWith("Session " + sessionID + " reinitiate: the new global link connected")
                     .empty())
        << story(caller_.get(), answerer_.get());
  }
  // Sent 50 s after the kill: the first reinitiation's deadline (about 45 s after it) has passed.
  EXPECT_TRUE(waitUntilReceived(lastBeforeKill + 50)) << story(caller_.get(), answerer_.get());
  EXPECT_EQ(lineIndex(*caller_, "ended "), -1) << story(caller_.get(), answerer_.get());
  EXPECT_EQ(lineIndex(*answerer_, "ended "), -1) << story(caller_.get(), answerer_.get());
}

namespace {

// Who dies while the call's datagrams flow, and which client is left to hear the end.
struct SessionDeath {
  const char* name;
  bool callerSide;  // the one that dies is on A (the caller's side)
  bool daemon;      // its daemon dies (else its client)
  friend void PrintTo(const SessionDeath& death, std::ostream* os) { *os << death.name; }
};

class TwoDeviceSessionPeerDeathFixture : public TwoDeviceSessionEndsFixture,
                                         public ::testing::WithParamInterface<SessionDeath> {};

}  // namespace

// The side left's packet-loss watch hears the silence and its reinitiation (the initiator's
// teardown, or the receiver's request) has no one to answer it: the session ends with 6 at the
// reinitiation's deadline.
TEST_P(TwoDeviceSessionPeerDeathFixture, TheSideLeftEndsWithSixWithinAMinute) {
  const SessionDeath& death = GetParam();
  const std::string sessionID = connectCall();
  ASSERT_FALSE(sessionID.empty()) << story(caller_.get(), answerer_.get());
  hvx::e2e::TwoDeviceHarness::Device& dying = death.callerSide ? harness_.a() : harness_.b();
  hvx::e2e::TwoDeviceHarness::Device& left = death.callerSide ? harness_.b() : harness_.a();
  ChildProcess& dyingClient = death.callerSide ? *caller_ : *answerer_;
  ChildProcess& leftClient = death.callerSide ? *answerer_ : *caller_;
  if (death.daemon) {
    harness_.devices().kill(dying);
  } else {
    dyingClient.deliver(SIGKILL);
  }
  const SteadyClock::time_point killed = SteadyClock::now();

  expectEndedSixWithin(leftClient, killed, "the client left");
  // The side left went through its reinitiation: the silence started it, and its deadline ended it.
  const std::string started = "Reinitiate called for session " + sessionID;
  const std::string ended = "Session " + sessionID + " reinitiate did not connect again";
  EXPECT_FALSE(left.daemon->waitForLineWith(ended).empty()) << story(caller_.get(), answerer_.get());
  const std::vector<std::string>& lines = left.daemon->process().lines();
  size_t at = 0;
  while (at < lines.size() && lines[at].find(started) == std::string::npos) ++at;
  while (at < lines.size() && lines[at].find(ended) == std::string::npos) ++at;
  EXPECT_LT(at, lines.size()) << "no \"" << started << "\" before \"" << ended << "\"\n"
                              << story(caller_.get(), answerer_.get());
  if (!death.daemon) {
    // The dead client's daemon ended its session at once, told no peer, and holds it no more.
    EXPECT_FALSE(dying.daemon->waitForLineWith("Cleaning up session(s) for client ID").empty())
        << story(caller_.get(), answerer_.get());
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhoDies, TwoDeviceSessionPeerDeathFixture,
    ::testing::Values(SessionDeath{"CallersDaemon", true, true}, SessionDeath{"CallersClient", true, false},
                      SessionDeath{"AnswerersDaemon", false, true}, SessionDeath{"AnswerersClient", false, false}),
    [](const ::testing::TestParamInfo<SessionDeath>& info) { return std::string(info.param.name); });
