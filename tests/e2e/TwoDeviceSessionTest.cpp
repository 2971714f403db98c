// Two running daemons hold real-time sessions through the relay: hvxctl's session commands are
// the clients, "session answer" on B and "session call" on A, over the request table and the
// session's data path. The allocation comes through hvx-pushd's relay service, both global links
// bind at hvx-relayd, and the datagrams go both ways through the daemons and the relay.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/TwoDeviceSessionFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLineCase.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::e2e::TwoDeviceSessionFixture;
using hvx::test::ChildProcess;

constexpr int kSessionCaseRounds = hvx::e2e::kSessionCaseRounds;

}  // namespace

// The direct path: B's client accepts A's invitation, both bind the session's channel, three
// datagrams go to B and come back in order with their link (the link's connected event first);
// A ends, B hears the END and the session's end with reason 7, A's client hears its end with 11.
TEST_F(TwoDeviceSessionFixture, TheDirectPathCarriesDatagramsBothWaysAndTheCallersEndReachesTheAnswerer) {
  std::unique_ptr<ChildProcess> answerer =
      sessionCommand(harness_.b(), {"answer", std::string("service=") + hvx::e2e::kSessionAudioService});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments({"count=3"}));
  ASSERT_TRUE(caller);

  ASSERT_TRUE(waitForLineStarting(*answerer, "invited session")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*caller, "accepted")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*caller, "bound session:")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*caller, "received 3 ")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*answerer, "ended ")) << story(caller.get(), answerer.get());
  EXPECT_EQ(caller->waitForExitCode(), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(answerer->waitForExitCode(), 0) << story(caller.get(), answerer.get());

  for (ChildProcess* client : {caller.get(), answerer.get()}) {
    SCOPED_TRACE(client == caller.get() ? "caller" : "answerer");
    const int connected = lineIndex(*client, "link-connected ");
    ASSERT_GE(connected, 0) << story(caller.get(), answerer.get());
    for (int n = 1; n <= 3; ++n) {
      const std::string prefix = "received " + std::to_string(n) + " link ";
      const int at = lineIndex(*client, prefix);
      ASSERT_GT(at, connected) << story(caller.get(), answerer.get());
      const std::string& line = client->lines()[static_cast<size_t>(at)];
      EXPECT_NE(line.find(": datagram " + std::to_string(n)), std::string::npos) << line;
      EXPECT_EQ(line.find(" link 0:"), std::string::npos) << "no link ID: " << line;
    }
  }
  EXPECT_GE(lineIndex(*answerer, "end-received"), 0) << story(caller.get(), answerer.get());
  EXPECT_GE(lineIndex(*answerer, "ended 7"), 0) << story(caller.get(), answerer.get());
  // A's own end is told to its client too, once its END had its time: 11, the initiator's.
  EXPECT_GE(lineIndex(*caller, "ended 11"), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(lineIndex(*caller, "ended (not told)"), -1) << story(caller.get(), answerer.get());

  // Both daemons released their allocations at the relay.
  const auto released = [&] { return relayHeld().allocations == 0; };
  for (int round = 0; round < kSessionCaseRounds && !released(); ++round) harness_.b().daemon->process().waitUntil(released);
  const RelayHeld held = relayHeld();
  EXPECT_GT(held.sessions, 0u);
  EXPECT_EQ(held.allocations, 0u) << story(caller.get(), answerer.get());
}

// Sessions that end before any data: B declines (A's client hears the decline and reason 2); A
// cancels before B answers (B's client hears the cancel and reason 5).
TEST_F(TwoDeviceSessionFixture, ADeclineOrACancelEndsBothSidesWithItsReason) {
  struct AnswerCase {
    const char* name;
    const char* reply;                     // the answerer's
    std::vector<std::string> callExtra;    // the caller's
    std::vector<std::string> callerHears;  // in this order
    std::vector<std::string> answererHears;
  };
  const std::vector<AnswerCase> cases{
      {"B declines", "reply=decline", {"wait=60"}, {"declined", "ended 2"}, {"invited session"}},
      {"A cancels first", "reply=none", {"cancel=yes", "wait=60"}, {"cancelled"}, {"cancel-received", "ended 5"}},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ChildProcess> answerer = sessionCommand(
        harness_.b(), {"answer", std::string("service=") + hvx::e2e::kSessionAudioService, row.reply, "wait=60"});
    ASSERT_TRUE(answerer);
    ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
    std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments(row.callExtra));
    ASSERT_TRUE(caller);
    for (const auto& [client, expected] : {std::pair{caller.get(), &row.callerHears},
                                           std::pair{answerer.get(), &row.answererHears}}) {
      int previous = -1;
      for (const std::string& line : *expected) {
        ASSERT_TRUE(waitForLineStarting(*client, line)) << line << "\n" << story(caller.get(), answerer.get());
        const int at = lineIndex(*client, line);
        EXPECT_GT(at, previous) << line << "\n" << story(caller.get(), answerer.get());
        previous = at;
      }
    }
    EXPECT_EQ(lineIndex(*caller, "bound session:"), -1) << story(caller.get(), answerer.get());
  }
}


// Command lines hvxctl's session commands cannot use are refused with status 2 and a reason,
// before any daemon is asked.
TEST(TwoDeviceSessionCommandLines, UnusableSessionCommandLinesAreRefused) {
  hvx::test::TemporaryDirectory root("hvx-session-usage");
  ASSERT_FALSE(root.path().empty());
  const std::string rootText = root.path().string();
  const std::vector<hvx::test::ProgramCommandLineCase> cases{
      {"no subcommand", {"--root", rootText, "session"}, 2, "hvxctl: session needs call or answer"},
      {"an unknown subcommand", {"--root", rootText, "session", "hangup"}, 2, "hvxctl: session needs call or answer"},
      {"a word without a value", {"--root", rootText, "session", "call", "loud"}, 2,
       "hvxctl: session call: \"loud\" is not KEY=VALUE"},
      {"a call without a destination", {"--root", rootText, "session", "call", "account=A", "service=S"}, 2,
       "hvxctl: session call needs account=ID service=S to=DEST"},
      {"no datagrams", {"--root", rootText, "session", "call", "account=A", "service=S", "to=D", "count=0"}, 2,
       "hvxctl: session call: count=N needs a number above 0"},
      {"an answer without a service", {"--root", rootText, "session", "answer"}, 2,
       "hvxctl: session answer needs service=S"},
      {"an unknown reply", {"--root", rootText, "session", "answer", "service=S", "reply=maybe"}, 2,
       "hvxctl: session answer: reply= takes accept, decline or none"},
      {"a wait that is no time", {"--root", rootText, "session", "answer", "service=S", "wait=-1"}, 2,
       "hvxctl: session: wait=SECONDS needs a number above 0"},
      {"a pace without hold", {"--root", rootText, "session", "call", "account=A", "service=S", "to=D", "every=1"}, 2,
       "hvxctl: session call: every=SECONDS needs hold=yes and 0.05 to 3600 seconds"},
      {"a pace too fast", {"--root", rootText, "session", "call", "account=A", "service=S", "to=D", "hold=yes",
                           "every=0.001"},
       2, "hvxctl: session call: every=SECONDS needs hold=yes and 0.05 to 3600 seconds"},
  };
  for (const hvx::test::ProgramCommandLineCase& row : cases) {
    SCOPED_TRACE(row.name);
    hvx::test::expectProgramExitsAndSays(HVX_HVXCTL, row);
  }
}


// The relay service withholds the caller's allocation (B's token faulted): A's global link never
// binds, so neither link connects. Both clients are handed their session at once, yet both
// sessions end when their wait for the link passes: A's with 6 at its connection time-out. B has
// two 30-s waits that end within milliseconds of each other — its connection time-out, armed at
// its accept, and its bound link's own wait for the relay's connected message, whose error maps to
// 28 — so on a loaded machine either may come first.
TEST_F(TwoDeviceSessionFixture, WithheldRelayResponsesEndBothSessionsAtTheirConnectionTimeout) {
  const std::optional<hvx::Data> tokenOfB = harness_.devices().pushTokenOf(harness_.b());
  ASSERT_TRUE(tokenOfB) << harness_.logs();
  ASSERT_TRUE(harness_.devices().pushes().setFaults(*tokenOfB, {{"relayWithholdResponse", hvx::Value(true)}}));
  std::unique_ptr<ChildProcess> answerer = sessionCommand(harness_.b(), {"answer", "service=" + harness_.service()});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments({"count=1"}));
  ASSERT_TRUE(caller);

  ASSERT_TRUE(waitForLineStarting(*answerer, "invited session")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*caller, "accepted")) << story(caller.get(), answerer.get());
  for (ChildProcess* client : {caller.get(), answerer.get()}) {
    SCOPED_TRACE(client == caller.get() ? "caller" : "answerer");
    const std::optional<std::string> ended = waitForLineStarting(*client, "ended ");
    ASSERT_TRUE(ended) << story(caller.get(), answerer.get());
    if (client == caller.get()) {
      EXPECT_EQ(*ended, "ended 6") << story(caller.get(), answerer.get());
    } else {
      EXPECT_TRUE(*ended == "ended 6" || *ended == "ended 28") << *ended << "\n" << story(caller.get(), answerer.get());
    }
    EXPECT_EQ(client->waitForExitCode(), 0) << story(caller.get(), answerer.get());
    EXPECT_EQ(lineIndex(*client, "received "), -1) << "no datagram can cross\n" << story(caller.get(), answerer.get());
  }
  EXPECT_GE(lineIndex(*caller, "bound session:"), 0) << "handed over before the link\n"
                                                     << story(caller.get(), answerer.get());
  EXPECT_FALSE(harness_.a().daemon->waitForLineWith("Session connection timed out after").empty())
      << "halvixd a\n" << story(caller.get(), answerer.get());
  ChildProcess& daemonB = harness_.b().daemon->process();
  const auto answererTimedOut = [&] {
    for (const std::string& line : daemonB.lines()) {
      if (line.find("Session connection timed out after") != std::string::npos ||
          line.find("SessionConnected message timed out") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  daemonB.waitUntil(answererTimedOut);
  EXPECT_TRUE(answererTimedOut()) << "halvixd b\n" << story(caller.get(), answerer.get());
}

namespace {

// The accounts on the screen-sharing service: a legacy session over the conferencing engine,
// whose clients hand their own sockets in.
class TwoDeviceScreenSharingFixture : public TwoDeviceSessionFixture {
 protected:
  TwoDeviceScreenSharingFixture() : TwoDeviceSessionFixture(hvx::e2e::kSessionScreenService) {}
};

}  // namespace

// Frames written on A's handed-in socket come out on B's and B's echoes come back, in order,
// once both sessions started; A's end ends B's session.
TEST_F(TwoDeviceScreenSharingFixture, FramesWrittenOnTheCallersHandedInSocketComeOutOnTheAnswerers) {
  std::unique_ptr<ChildProcess> answerer = sessionCommand(
      harness_.b(), {"answer", std::string("service=") + hvx::e2e::kSessionScreenService, "handin=yes", "wait=60"});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments({"count=3", "handin=yes", "wait=60"}));
  ASSERT_TRUE(caller);
  ASSERT_TRUE(waitForLineStarting(*caller, "started")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*caller, "received 3 ")) << story(caller.get(), answerer.get());
  ASSERT_TRUE(waitForLineStarting(*answerer, "ended ")) << story(caller.get(), answerer.get());
  for (ChildProcess* client : {caller.get(), answerer.get()}) {
    int previous = lineIndex(*client, "started");
    for (int n = 1; n <= 3; ++n) {
      const int at = lineIndex(*client, "received " + std::to_string(n) + " ");
      ASSERT_GT(at, previous) << story(caller.get(), answerer.get());
      EXPECT_NE(client->lines()[static_cast<size_t>(at)].find(": datagram " + std::to_string(n)), std::string::npos);
      previous = at;
    }
  }
  // B's conference hears A's stop first (12), or the END comes first (7).
  const std::string ended = answerer->lines()[static_cast<size_t>(lineIndex(*answerer, "ended "))];
  EXPECT_TRUE(ended == "ended 12" || ended == "ended 7") << story(caller.get(), answerer.get());
}
