// Two running daemons hold real-time sessions through the relay: hvxctl's session commands are
// the clients, "session answer" on B and "session call" on A, over the request table and the
// session's data path. The allocation comes through hvx-pushd's relay service, both global links
// bind at hvx-relayd, and the datagrams go both ways through the daemons and the relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/SessionHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLineCase.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::e2e::SessionHarness;
using hvx::e2e::TwoDeviceHarness;
using hvx::test::ChildProcess;

// Quiet spells of a client's output waited through before a case gives up (each about 20 s).
constexpr int kSessionCaseRounds = 9;

class TwoDeviceSessionFixture : public ::testing::Test {
 protected:
  explicit TwoDeviceSessionFixture(std::string service = hvx::e2e::kSessionAudioService) : harness_(std::move(service)) {}

  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }

  // hvxctl on the device's root with the session command's arguments.
  static std::unique_ptr<ChildProcess> sessionCommand(const TwoDeviceHarness::Device& device,
                                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> all{HVX_HVXCTL, "--root", device.root.string(), "session"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<ChildProcess>(all, ChildProcess::Options{.readErrors = true});
    return process->started() ? std::move(process) : nullptr;
  }

  // Waits (bounded) until the client printed a line that starts with `text`; the line.
  static std::optional<std::string> waitForLineStarting(ChildProcess& client, const std::string& text) {
    std::optional<std::string> found;
    const auto seen = [&] {
      for (const std::string& line : client.lines()) {
        if (line.rfind(text, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    };
    for (int round = 0; round < kSessionCaseRounds && !seen(); ++round) {
      if (client.waitUntil(seen)) break;
    }
    return found;
  }

  // What both clients printed and the daemons' last lines, for a failure message.
  std::string story(ChildProcess* caller, ChildProcess* answerer) {
    std::string text;
    for (ChildProcess* client : {caller, answerer}) {
      if (client) client->waitUntil([] { return true; });  // takes in what has arrived
    }
    if (caller) text += "--- hvxctl session call on A ---\n" + caller->output();
    if (answerer) text += "--- hvxctl session answer on B ---\n" + answerer->output();
    return text + harness_.logs(std::getenv("HVX_SESSION_FULL_LOGS") ? 1000000 : 60);
  }

  // The index of the first line that starts with `text`, or -1.
  static int lineIndex(const ChildProcess& client, const std::string& text) {
    const std::vector<std::string>& lines = client.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  // How many relay sessions hvx-relayd has, and how many allocations they still hold.
  struct RelayHeld {
    size_t sessions = 0;
    size_t allocations = 0;
  };
  RelayHeld relayHeld() const {
    RelayHeld held;
    const hvx::relayd::RelaydAdminClient::Reply reply = harness_.relayServer().admin().get("/admin/sessions");
    const hvx::Value* sessions = reply.body.find("sessions");
    if (!sessions || !sessions->arrayValue()) return held;
    for (const hvx::Value& entry : *sessions->arrayValue()) {
      ++held.sessions;
      const hvx::Value* allocations = entry.find("allocations");
      if (allocations && allocations->arrayValue()) held.allocations += allocations->arrayValue()->size();
    }
    return held;
  }

  std::vector<std::string> callArguments(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"call", "account=" + harness_.a().uniqueID,
                                       "service=" + harness_.service(), "to=" + harness_.b().uri()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  SessionHarness harness_;
};

}  // namespace

// The direct path: B's client accepts A's invitation, both bind the session's channel, three
// datagrams go to B and come back in order with their link (the link's connected event first);
// A ends, B hears the END and the session's end with reason 7, A's session ends with 11.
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
  EXPECT_FALSE(harness_.a().daemon->waitForLineWith("stopped with reason 11").empty())
      << story(caller.get(), answerer.get());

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
  };
  for (const hvx::test::ProgramCommandLineCase& row : cases) {
    SCOPED_TRACE(row.name);
    hvx::test::expectProgramExitsAndSays(HVX_HVXCTL, row);
  }
}



// B's daemon is killed once a datagram went to B and came back, while A's client still holds the
// session: A's packet-loss watch hears the silence, A reinitiates, nobody answers, and A's session
// ends with 6 from the reinitiation's deadline.
TEST_F(TwoDeviceSessionFixture, TheCallersSessionEndsWhenTheAnswerersDaemonDies) {
  std::unique_ptr<ChildProcess> answerer = sessionCommand(harness_.b(), {"answer", "service=" + harness_.service()});
  ASSERT_TRUE(answerer);
  ASSERT_TRUE(waitForLineStarting(*answerer, "answering on")) << story(nullptr, answerer.get());
  std::unique_ptr<ChildProcess> caller = sessionCommand(harness_.a(), callArguments({"count=1", "hold=yes", "wait=240"}));
  ASSERT_TRUE(caller);
  const std::optional<std::string> invited = waitForLineStarting(*caller, "invited ");
  ASSERT_TRUE(invited) << story(caller.get(), answerer.get());
  const std::string sessionID = invited->substr(invited->rfind(' ') + 1);
  ASSERT_TRUE(waitForLineStarting(*caller, "received 1 ")) << story(caller.get(), answerer.get());
  ASSERT_EQ(lineIndex(*caller, "ended "), -1) << "the session must still be up\n" << story(caller.get(), answerer.get());
  harness_.devices().kill(harness_.b());

  const std::optional<std::string> ended = waitForLineStarting(*caller, "ended ");
  ASSERT_TRUE(ended) << story(caller.get(), answerer.get());
  EXPECT_EQ(*ended, "ended 6") << story(caller.get(), answerer.get());
  EXPECT_EQ(caller->waitForExitCode(), 0) << story(caller.get(), answerer.get());
  EXPECT_EQ(lineIndex(*caller, "ending"), -1) << story(caller.get(), answerer.get());

  // A's daemon went through the reinitiation: the silence started it, the initiator's teardown
  // began, and the session ended when no one brought it back.
  const std::vector<std::string> reinitiation{
      "Reinitiate called for session " + sessionID,
      "Session " + sessionID + " reinitiate: disconnecting global link",
      "Session " + sessionID + " reinitiate did not connect again",
  };
  ChildProcess& daemonA = harness_.a().daemon->process();
  EXPECT_FALSE(harness_.a().daemon->waitForLineWith(reinitiation.back()).empty()) << story(caller.get(), answerer.get());
  size_t previous = 0;
  for (const std::string& text : reinitiation) {
    const std::vector<std::string>& lines = daemonA.lines();
    size_t at = previous;
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "no \"" << text << "\" after the last step\n" << story(caller.get(), answerer.get());
    previous = at;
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
