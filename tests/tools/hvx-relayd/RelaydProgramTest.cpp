// hvx-relayd as a program: its command line, its ports, its state directory, admin and SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLineCase.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/tools/hvx-relayd/RelaydFixture.h"

namespace hvx::test::relayd {
namespace {

// Runs the hvx-relayd binary as a child process and checks its exit codes, printed lines, state
// directory and admin replies. The table of command lines works without a server; the process
// tests take a running server and one existing session from their fixture, and start more children
// on the same state directory. As the cases show, 0 means success, 2 a command line that is wrong
// in itself, and 1 a well-formed one that could not be carried out.
class RelaydCommandLineTest : public ::testing::TestWithParam<ProgramCommandLineCase> {};

// No server runs on this state: usage errors are found before any request.
const char* const kRelaydNoState = "/tmp/hvx-relayd-no-such-state";

}  // namespace

TEST_P(RelaydCommandLineTest, ExitsWithItsCodeAndSaysWhy) { expectProgramExitsAndSays(HVX_RELAYD, GetParam()); }

// Each row gives a case name, the arguments, the expected exit code and the text to look for. In
// AdminFaultWithoutANumber the session S doesn't matter: the value of --drop is rejected before a
// server is looked for, which would have ended with 1. AdminWithoutAServer has nothing wrong in
// its arguments and so does end with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaydCommandLineTest,
    ::testing::Values(
        ProgramCommandLineCase{"Help", {"--help"}, 0, "usage: hvx-relayd --state DIR"},
        ProgramCommandLineCase{"HelpShowsFaults", {"--help"}, 0, "Faults:"},
        ProgramCommandLineCase{"Version", {"--version"}, 0, "hvx-relayd "},
        ProgramCommandLineCase{"NoState", {}, 2, "hvx-relayd: --state DIR is required"},
        ProgramCommandLineCase{"UnknownOption", {"--state", kRelaydNoState, "--colour"}, 2, "usage: hvx-relayd"},
        ProgramCommandLineCase{"PortOutOfRange", {"--state", kRelaydNoState, "--udp-port", "70000"}, 2,
                               "hvx-relayd: --udp-port takes a number from 0 to 65535"},
        ProgramCommandLineCase{"AddressEmpty", {"--state", kRelaydNoState, "--address", ""}, 2,
                               "hvx-relayd: --address takes a numeric IPv4 or IPv6 address"},
        ProgramCommandLineCase{"AdminWithoutCommand", {"--state", kRelaydNoState, "admin"}, 2,
                               "hvx-relayd: admin needs a command"},
        ProgramCommandLineCase{"AdminUnknownCommand", {"--state", kRelaydNoState, "admin", "teleport"}, 2,
                               "hvx-relayd: admin: unknown command"},
        ProgramCommandLineCase{"AdminFaultWithoutANumber",
                               {"--state", kRelaydNoState, "admin", "fault", "S", "--drop", "many"}, 2,
                               "hvx-relayd: admin: --drop takes a number"},
        ProgramCommandLineCase{"AdminWithoutAServer", {"--state", kRelaydNoState, "admin", "sessions"}, 1,
                               "hvx-relayd admin: /tmp/hvx-relayd-no-such-state: no running hvx-relayd"},
        ProgramCommandLineCase{"AnOperandThatIsNoCommand", {"--state", kRelaydNoState, "serve"}, 2,
                               "hvx-relayd: unexpected argument serve"}),
    programCommandLineCaseName);

TEST(RelaydStateTest, AStateThatIsAFileOrAnAddressThatIsNoneIsUnusable) {
  TemporaryDirectory directory("hvx-relayd-file");
  const std::filesystem::path file = directory.path() / "state";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // child looks at the path.
  std::ofstream(file) << "not a directory";
  ChildProcess onAFile({HVX_RELAYD, "--state", file.string()}, ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(onAFile.waitForExitCode(), 1) << onAFile.output();
  // The state is a fresh path beside the file, not the file itself, so the address is the one
  // thing wrong here. A host name passes the command line and fails at the start with 1, while the
  // empty address in the table is already a usage error with 2.
  ChildProcess badAddress({HVX_RELAYD, "--state", (directory.path() / "s").string(), "--address", "relay.example"},
                          ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(badAddress.waitForExitCode(), 1) << badAddress.output();
  EXPECT_TRUE(badAddress.waitForLineEndingWith("is no numeric IPv4 or IPv6 address")) << badAddress.output();
}

namespace {
// Gives these tests a suite name of their own and changes nothing else; each test gets a new
// fixture, so ending the server in one leaves the others alone.
class RelaydProcessTest : public RelaydServerTest {};
}  // namespace

TEST_F(RelaydProcessTest, PrintsItsPortsAndWritesThemToItsState) {
  // Reading the ports from the state directory first lets the test expect exact output lines
  // without fixing any port number in advance.
  std::optional<hvx::relayd::RelaydStateDirectory::Ports> written =
      hvx::relayd::RelaydStateDirectory::readPorts(server_.stateDirectory());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->address, "127.0.0.1");
  const std::vector<std::string> lines = server_.output();
  // Each port must be a whole line of its own, since the search compares complete lines; a failure
  // prints the line that was not found.
  for (const std::string& line :
       {"udp-port=" + std::to_string(written->udp), "tcp-port=" + std::to_string(written->tcp),
        "tls-port=" + std::to_string(written->tls), "admin-port=" + std::to_string(written->admin)}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// Status 0 needs a handler in the program, because the default action of SIGTERM ends a process by
// the signal, without an exit status.
TEST_F(RelaydProcessTest, SigtermEndsItWithStatusZero) { EXPECT_EQ(server_.terminate(), 0); }

TEST_F(RelaydProcessTest, ASecondServerOnTheSameStateIsRefused) {
  ChildProcess second({HVX_RELAYD, "--state", server_.stateDirectory().string()},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(second.waitForExitCode(), 1);
  EXPECT_TRUE(second.waitForLineEndingWith("another hvx-relayd uses this state directory")) << second.output();
  // An answer from the first server after the second has exited shows that the failed start did
  // not disturb it.
  EXPECT_TRUE(server_.admin().get("/admin/status").ok());  // the first one serves on
}

TEST_F(RelaydProcessTest, AdminNeedsTheTokenAndRefusesBadSessions) {
  hvx::relayd::RelaydAdminClient wrong(server_.admin().port(), "not-the-token");
  EXPECT_EQ(wrong.get("/admin/sessions").status, 401);
  // An empty token must fare no better than a wrong one, even for the plain status request.
  EXPECT_EQ(hvx::relayd::RelaydAdminClient(server_.admin().port(), "").get("/admin/status").status, 401);
  // The next four requests carry the right token, so each 400 comes from the body. They stand
  // before the count at the end, which relies on none of them having made a session.
  EXPECT_EQ(server_.admin().post("/admin/sessions", {{"id", "not-a-uuid"}}).status, 400);
  EXPECT_EQ(server_.admin().post("/admin/sessions", {{"id", session_.id}}).status, 400);  // in use
  // No id is given here, so the clash is in the token: one that already belongs to a session can't
  // be given to a second.
  EXPECT_EQ(server_.admin().post("/admin/sessions", {{"token", session_.token}}).status, 400);
  EXPECT_EQ(server_.admin().post("/admin/sessions", {{"key", "text"}}).status, 400);
  hvx::relayd::RelaydAdminClient::Reply status = server_.admin().get("/admin/status");
  ASSERT_TRUE(status.ok());
  const hvx::Value* sessions = status.body.find("sessions");
  // One is the fixture's own session, so a higher number would mean that a refused request had
  // still left one behind. If the field is absent the left side is empty, and the test fails
  // without following a null pointer.
  EXPECT_EQ(sessions ? sessions->int64Value() : std::nullopt, 1);
}

TEST_F(RelaydProcessTest, AdminCommandsSpeakToTheRunningServer) {
  const std::string id = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01";
  // The session must be made first, as the fault command after it names the same id. The child
  // learns of the server through the state directory alone, with no port or token among its
  // arguments.
  ChildProcess made({HVX_RELAYD, "--state", server_.stateDirectory().string(), "admin", "session", id},
                    ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(made.waitForExitCode(), 0) << made.output();
  ChildProcess fault({HVX_RELAYD, "--state", server_.stateDirectory().string(), "admin", "fault", id, "--drop", "2",
                      "--silence"},
                     ChildProcess::Options{.readErrors = true});
  // Each command is waited for before the next one starts, so the listing is taken with the
  // session and its faults in place.
  EXPECT_EQ(fault.waitForExitCode(), 0) << fault.output();
  ChildProcess listed({HVX_RELAYD, "--state", server_.stateDirectory().string(), "admin", "sessions"},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(listed.waitForExitCode(), 0);
  EXPECT_TRUE(listed.waitForLineEndingWith("<string>" + id + "</string>")) << listed.output();
  // This is the drop count given to the fault command, so the number made its way from the command
  // line into the server and back out in the list.
  EXPECT_TRUE(listed.waitForLineEndingWith("<integer>2</integer>")) << listed.output();
  // This id differs from the one made above in its last digit and was never created. The command
  // line is valid, so the failure ends with 1, not with the 2 of a usage error.
  ChildProcess unknown({HVX_RELAYD, "--state", server_.stateDirectory().string(), "admin", "fault",
                        "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA02", "--drop", "1"},
                       ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(unknown.waitForExitCode(), 1) << unknown.output();
}

}  // namespace hvx::test::relayd
