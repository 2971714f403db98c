// hvx-radiod as a program: its command line, its addresses, its state directory and SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLineCase.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/tools/hvx-radiod/RadiodFixture.h"
#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::test::radiod {
namespace {

// Runs the hvx-radiod binary as a child process and judges it from outside, by exit code, printed
// lines, state directory and admin replies. The table of command lines needs no server, while the
// process tests start one with two devices connected and point further children at its state
// directory. Exit codes carry a meaning throughout: 0 for success, 2 for a command line that is
// wrong in itself, 1 for a well-formed one that can't be carried out.
class RadiodCommandLineTest : public ::testing::TestWithParam<ProgramCommandLineCase> {};

// No server runs on this state: usage errors are found before any request.
const char* const kRadiodNoState = "/tmp/hvx-radiod-no-such-state";

}  // namespace

TEST_P(RadiodCommandLineTest, ExitsWithItsCodeAndSaysWhy) { expectProgramExitsAndSays(HVX_RADIOD, GetParam()); }

// Each row gives a case name, the arguments, the expected exit code and the text to look for. The
// numeric rows sit close to the limits: 65536 is one above the highest port, and mask 0 is one
// below the lowest mask. AdminWithoutAServer is the one row with a complete admin command, so it
// gets as far as looking for a server and ends with 1 instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadiodCommandLineTest,
    ::testing::Values(
        ProgramCommandLineCase{"Help", {"--help"}, 0, "usage: hvx-radiod --state DIR"},
        ProgramCommandLineCase{"HelpShowsFaults", {"--help"}, 0, "Faults:"},
        ProgramCommandLineCase{"Version", {"--version"}, 0, "hvx-radiod "},
        ProgramCommandLineCase{"NoState", {}, 2, "hvx-radiod: --state DIR is required"},
        ProgramCommandLineCase{"UnknownOption", {"--state", kRadiodNoState, "--colour"}, 2, "usage: hvx-radiod"},
        ProgramCommandLineCase{"SeedNotANumber", {"--state", kRadiodNoState, "--seed", "-3"}, 2,
                               "hvx-radiod: --seed takes an unsigned number"},
        ProgramCommandLineCase{"AdminPortOutOfRange", {"--state", kRadiodNoState, "--admin-port", "65536"}, 2,
                               "hvx-radiod: --admin-port takes a number from 0 to 65535"},
        ProgramCommandLineCase{"AdminWithoutCommand", {"--state", kRadiodNoState, "admin"}, 2,
                               "hvx-radiod: admin needs a command"},
        ProgramCommandLineCase{"AdminUnknownCommand", {"--state", kRadiodNoState, "admin", "teleport"}, 2,
                               "hvx-radiod: admin: unknown command"},
        ProgramCommandLineCase{"AdminPowerOfAnUnknownRadio",
                               {"--state", kRadiodNoState, "admin", "power", kRadiodDeviceA, "wifi", "off"}, 2,
                               "hvx-radiod: admin: unknown command or wrong arguments: power"},
        ProgramCommandLineCase{"AdminFaultMaskZero",
                               {"--state", kRadiodNoState, "admin", "fault", kRadiodDeviceA, kRadiodDeviceB, "--mask",
                                "0"},
                               2, "hvx-radiod: admin: --mask takes a number from 1 to 255"},
        ProgramCommandLineCase{"AdminFaultRateAboveOne",
                               {"--state", kRadiodNoState, "admin", "fault", kRadiodDeviceA, kRadiodDeviceB,
                                "--drop-rate", "1.5"},
                               2, "hvx-radiod: admin: --drop-rate takes a probability"},
        ProgramCommandLineCase{"AdminWithoutAServer", {"--state", kRadiodNoState, "admin", "devices"}, 1,
                               "hvx-radiod admin: /tmp/hvx-radiod-no-such-state: no running hvx-radiod"},
        ProgramCommandLineCase{"AnOperandThatIsNoCommand", {"--state", kRadiodNoState, "serve"}, 2,
                               "hvx-radiod: unexpected argument serve"}),
    programCommandLineCaseName);

TEST(RadiodStateTest, AStateThatIsAFileIsUnusable) {
  TemporaryDirectory directory("hvx-radiod-file");
  const std::filesystem::path file = directory.path() / "state";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // file is complete before the child starts.
  std::ofstream(file) << "not a directory";
  ChildProcess program({HVX_RADIOD, "--state", file.string()}, ChildProcess::Options{.readErrors = true});
  // The arguments are well formed and the directory is what fails, hence 1 and not the 2 of a
  // usage error.
  EXPECT_EQ(program.waitForExitCode(), 1) << program.output();
}

namespace {
// Adds nothing to its base but a suite name of its own; googletest builds a new fixture for each
// test, so a test may stop its server or set faults without touching the next one.
class RadiodProcessTest : public RadiodTwoDeviceTest {};
}  // namespace

TEST_F(RadiodProcessTest, PrintsItsAddressesAndWritesThemToItsState) {
  // The values are read back from the state directory and then searched for in the output, so the
  // two places must agree whichever admin port the server got.
  std::optional<hvx::radiod::RadiodStateDirectory::Addresses> written =
      hvx::radiod::RadiodStateDirectory::readAddresses(server_.stateDirectory());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->radioSocket, (server_.stateDirectory() / "radio.sock").string());
  const std::vector<std::string> lines = server_.output();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "radio-socket=" + written->radioSocket), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin-port=" + std::to_string(written->admin)), lines.end());
  EXPECT_EQ(server_.devices().size(), 2u);
}

// A process that leaves SIGTERM at its default action is killed by the signal and has no exit
// status, so a 0 here means the program handled it and ended by itself.
TEST_F(RadiodProcessTest, SigtermEndsItWithStatusZero) { EXPECT_EQ(server_.terminate(), 0); }

TEST_F(RadiodProcessTest, ASecondServerOnTheSameStateIsRefused) {
  ChildProcess second({HVX_RADIOD, "--state", server_.stateDirectory().string()},
                      ChildProcess::Options{.readErrors = true});
  // The second process has to give up by itself: it is sent no signal, and the wait ends with its
  // own exit.
  EXPECT_EQ(second.waitForExitCode(), 1);
  EXPECT_TRUE(second.waitForLineEndingWith("another hvx-radiod uses this state directory")) << second.output();
  // The first one serves on.
  EXPECT_EQ(server_.devices().size(), 2u);
}

TEST_F(RadiodProcessTest, AdminRefusesAWrongTokenAndBadValues) {
  // The port is the right one, so the token alone is the reason for the 401.
  hvx::radiod::RadiodAdminClient wrong(server_.admin().port(), "not-the-token");
  EXPECT_EQ(wrong.get("/admin/devices").status, 401);
  // From here the fixture's own admin client is used, so each refusal is about the request body:
  // 400 for a value that is malformed or out of range, 404 for a well-formed one that names
  // something not there.
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"from", "x"}, {"to", kRadiodDeviceB}}).status, 400);
  EXPECT_EQ(server_.admin().post("/admin/faults", {{"from", kRadiodDeviceA}, {"to", kRadiodDeviceB},
                                                   {"dropRate", 2.0}}).status,
            400);
  // SetUp connects A and B but not C, so the identifier is well formed yet unknown to this server.
  EXPECT_EQ(server_.admin().post("/admin/power", {{"device", kRadiodDeviceC}, {"radio", "le"}, {"on", false}}).status,
            404);
  // Both devices are known, but no test step has connected them to each other, so there is no link
  // to end.
  EXPECT_EQ(server_.admin().post("/admin/disconnect", {{"a", kRadiodDeviceA}, {"b", kRadiodDeviceB}}).status, 404);
}

TEST_F(RadiodProcessTest, AdminCommandsSpeakToTheRunningServer) {
  // The child is given the state directory but neither port nor token, so it has to find the
  // server through that directory. The identifier is typed in lower case on purpose, as the
  // listing below must show it in upper case.
  ChildProcess fault({HVX_RADIOD, "--state", server_.stateDirectory().string(), "admin", "fault",
                      "0f6c1d2e-3a4b-4c5d-8e9f-00112233aa01", kRadiodDeviceB, "--drop", "2", "--mask", "0x80",
                      "--corrupt", "1"},
                     ChildProcess::Options{.readErrors = true});
  // Waiting for this exit before the next command starts makes sure the fault is set when the list
  // is asked for.
  EXPECT_EQ(fault.waitForExitCode(), 0) << fault.output();
  ChildProcess faults({HVX_RADIOD, "--state", server_.stateDirectory().string(), "admin", "faults"},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(faults.waitForExitCode(), 0);
  EXPECT_TRUE(faults.waitForLineEndingWith("<string>" + kRadiodDeviceA + "</string>")) << faults.output();
  // The mask was typed as 0x80, which is 128, so this line shows that the hexadecimal form was
  // read and reached the server.
  EXPECT_TRUE(faults.waitForLineEndingWith("<integer>128</integer>")) << faults.output();
  // The arguments have the right form, with a known radio word and state, so this is a refusal by
  // the server with 1, unlike the unknown radio in the table, which ends with 2.
  ChildProcess power({HVX_RADIOD, "--state", server_.stateDirectory().string(), "admin", "power", kRadiodDeviceC,
                      "all", "off"},
                     ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(power.waitForExitCode(), 1) << power.output();  // no such device
}

}  // namespace hvx::test::radiod
