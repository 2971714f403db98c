// hvx-pushd as a program: its command line, its ports, its state directory and SIGTERM.
#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLineCase.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"
#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::test {
namespace {

// Treats the server as an executable and checks what can be seen from outside. A parameterised
// suite runs it with different command lines and compares exit code and message, and a second
// suite uses the started server of the fixture to check its output, state directory, admin access
// and shutdown. Several of those tests start further processes on the same state directory, either
// to be refused or to act as the admin client of the running server.
class PushdCommandLineTest : public ::testing::TestWithParam<ProgramCommandLineCase> {};

TEST_P(PushdCommandLineTest, ExitsWithItsCodeAndSaysWhy) { expectProgramExitsAndSays(HVX_PUSHD, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PushdCommandLineTest,
    ::testing::Values(ProgramCommandLineCase{"Help", {"--help"}, 0, "usage: hvx-pushd --state DIR"},
                      ProgramCommandLineCase{"UnknownOption", {"--state", "/tmp/x", "--colour"}, 2, "usage: hvx-pushd"},
                      ProgramCommandLineCase{"NoState", {}, 2, "hvx-pushd: --state DIR is required"},
                      ProgramCommandLineCase{"PortOutOfRange", {"--state", "/tmp/x", "--port", "70000"}, 2,
                                             "hvx-pushd: --port takes a number"},
                      ProgramCommandLineCase{"SizesTheWrongWayRound",
                                             {"--state", "/tmp/x", "--max-message-size", "9000", "--max-large-message-size", "8000"},
                                             2, "hvx-pushd: --max-message-size is above"},
                      ProgramCommandLineCase{"AdminWithoutCommand", {"--state", "/tmp/x", "admin"}, 2,
                                             "hvx-pushd: admin needs a command"},
                      ProgramCommandLineCase{"AnOperandThatIsNoCommand", {"--state", "/tmp/x", "serve"}, 2,
                                             "hvx-pushd: unexpected argument serve"},
                      ProgramCommandLineCase{"RelayWithoutDirectory", {"--state", "/tmp/x", "--relay", ""}, 2,
                                             "hvx-pushd: --relay takes hvx-relayd's state directory"},
                      ProgramCommandLineCase{"DirectoryEmpty", {"--state", "/tmp/x", "--directory", ""}, 2,
                                             "hvx-pushd: --directory takes hvx-directoryd's state directory"},
                      ProgramCommandLineCase{"RelayDirectoryMissing",
                                             {"--state", "/tmp/x", "--relay", "/nonexistent/hvx-relayd-state"}, 1,
                                             "hvx-pushd: /nonexistent/hvx-relayd-state: not a directory"},
                      ProgramCommandLineCase{"Version", {"--version"}, 0, "hvx-pushd "}),
    programCommandLineCaseName);

class PushdProcessTest : public PushdTest {};

// The ports are read from the state directory and then looked for in the printed output, so both
// places must agree. A client connection at the end shows that the server really accepts devices.
TEST_F(PushdProcessTest, PrintsTheBoundPortsAndWritesThemToItsState) {
  std::optional<hvx::pushd::StateDirectory::Ports> written =
      hvx::pushd::StateDirectory::readPorts(server().stateDirectory());
  ASSERT_TRUE(written);
  EXPECT_NE(written->push, 0);
  EXPECT_NE(written->admin, written->push);
  const std::vector<std::string>& lines = server().output();
  // std::find compares complete lines, so extra text around the port number would fail the test.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "push-port=" + std::to_string(written->push)), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin-port=" + std::to_string(written->admin)), lines.end());
  EXPECT_TRUE(device()->isConnected());
}

TEST_F(PushdProcessTest, SigtermEndsItWithStatusZero) { EXPECT_EQ(server().terminate(), 0); }

// The fixture's server is still running and holds the state directory, which is why the second
// process must exit with 1.
TEST_F(PushdProcessTest, ASecondServerOnTheSameStateIsRefused) {
  // Standard error is captured because the refusal is looked for there; matching only the end of
  // the line leaves room for a prefix.
  ChildProcess second({HVX_PUSHD, "--state", server().stateDirectory().string()},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(second.waitForExitCode(), 1);
  EXPECT_TRUE(second.waitForLineEndingWith("another hvx-pushd uses this state directory")) << second.output();
}

// The same path is requested with a wrong and a right token, so the 401 can only come from the
// token. The last request has the right token but a device token that is not hex, and gets 400.
TEST_F(PushdProcessTest, AdminRequestsWithoutTheTokenAreRefused) {
  hvx::pushd::AdminClient wrong(server().adminPort(), "not-the-token");
  EXPECT_EQ(wrong.get("/admin/devices").status, 401);
  EXPECT_EQ(server().admin().get("/admin/devices").status, 200);
  EXPECT_EQ(server().admin().post("/admin/push", {{"token", "zz"}}).status, 400);
}

// Each sub-command is its own process that finds the running server through the state directory.
// The registration must have finished before the listing starts, hence the wait for its exit code.
TEST_F(PushdProcessTest, TheAdminSubCommandRegistersAndListsTokens) {
  const std::string state = server().stateDirectory().string();
  ChildProcess registering({HVX_PUSHD, "--state", state, "admin", "register-token"});
  ASSERT_EQ(registering.waitForExitCode(), 0) << registering.output();
  ChildProcess listing({HVX_PUSHD, "--state", state, "admin", "devices"});
  ASSERT_EQ(listing.waitForExitCode(), 0) << listing.output();
  EXPECT_NE(listing.output().find("<key>registeredByAdmin</key>"), std::string::npos) << listing.output();
  // An unknown admin command counts as a usage error and exits with 2, like the bad command lines
  // above.
  ChildProcess unknown({HVX_PUSHD, "--state", state, "admin", "launch"}, ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(unknown.waitForExitCode(), 2);
}

// Writes the configuration below a temporary root and looks for the live push port and the
// loopback address in the file, the two values a daemon needs to reach this server.
TEST_F(PushdProcessTest, WritesTheRootConfigurationForADaemon) {
  TemporaryDirectory root;
  ASSERT_TRUE(server().writeRootConfiguration(root.path()));
  const std::vector<uint8_t> written = readFile(root.path() / "conf" / "push-server.plist");
  const std::string text(written.begin(), written.end());
  EXPECT_NE(text.find("<integer>" + std::to_string(server().pushPort()) + "</integer>"), std::string::npos) << text;
  EXPECT_NE(text.find("<string>127.0.0.1</string>"), std::string::npos) << text;
}

}  // namespace
}  // namespace hvx::test
