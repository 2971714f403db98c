/*
 * Checks the packaged systemd user units, both as text and through systemd's own checker. The text
 * checks look for whole lines that must agree with the program, such as the daemon's command line
 * and the socket path derived from an agent's port name. The checker runs work on a scratch copy:
 * the installed program path is swapped for the built binary, the manual pages are laid out in a
 * man tree, and systemd-analyze runs with an environment that points there. Passing needs both a
 * zero exit code and no output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcSocketPath.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramOnPath.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

const std::filesystem::path kSource(HVX_SOURCE_DIR);
constexpr const char* kInstalledProgram = "/usr/local/bin/halvixd";

// A file that cannot be opened yields an empty string rather than an error, so a missing unit
// shows up as a failed search in the caller.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string unitText() { return readFile(kSource / "packaging" / "systemd" / "halvixd.service"); }

// The lines the daemon's life under the service manager rests on.
TEST(SystemdUnit, RunsTheDaemonOnTheUsersRootAndRestartsItOnFailure) {
  const std::string unit = unitText();
  for (const std::string& line :
       {std::string("ExecStart=") + kInstalledProgram + " --root %h/.local/share/halvix", std::string("Restart=on-failure"),
        std::string("KillSignal=SIGTERM"), std::string("StandardError=journal"), std::string("WantedBy=default.target")}) {
    // Matching the newline on each side demands the complete line: a commented-out
    // "#Restart=on-failure" or one with extra text after it does not count.
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// systemd's own checker accepts the unit as a user unit, its program (here the one just built)
// and the manual pages it names included.
TEST(SystemdUnit, IsAcceptedBySystemdAnalyzeVerify) {
  const std::optional<std::string> analyze = hvx::test::programOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
  hvx::test::TemporaryDirectory scratch("hvx-systemd-unit");
  // With an empty scratch path, the joins below would give relative names and write into the
  // working directory.
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path& dir = scratch.path();

  std::string unit = unitText();
  const size_t at = unit.find(kInstalledProgram);
  ASSERT_NE(at, std::string::npos);
  // The checker wants the ExecStart program to exist and be executable, which the installed path
  // need not be on a build machine. Only the path is replaced; the arguments after it stay as
  // packaged.
  unit.replace(at, std::string(kInstalledProgram).size(), HVX_HALVIXD);
  // The temporary stream is closed at the end of this statement, so the unit is fully on disk
  // before the checker starts. The file name is kept because systemd takes the unit's name from
  // it.
  std::ofstream(dir / "halvixd.service") << unit;
  // man looks pages up by section directory under MANPATH, so halvixd.8 has to sit in man8 and
  // hvxctl.1 in man1.
  std::filesystem::create_directories(dir / "man" / "man8");
  std::filesystem::create_directories(dir / "man" / "man1");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::copy_file(kSource / "docs" / "man" / "halvixd.8", dir / "man" / "man8" / "halvixd.8");
  std::filesystem::copy_file(kSource / "docs" / "man" / "hvxctl.1", dir / "man" / "man1" / "hvxctl.1");

  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                                "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                                "MANPATH=" + (dir / "man").string(), "LC_ALL=C.UTF-8"};
  ChildProcess verify({*analyze, "--user", "verify", (dir / "halvixd.service").string()},
                      ChildProcess::Options{.readErrors = true, .environment = &environment});
  ASSERT_TRUE(verify.started());
  EXPECT_EQ(verify.waitForExitCode(), 0) << verify.output();
  // The checker can print a warning and still exit with 0, so silence is required separately.
  EXPECT_EQ(verify.output(), "") << "systemd-analyze warned";
}

#if defined(HVX_REMOTE_URL_CONNECTION_AGENT) && defined(HVX_CREDENTIALS_AGENT)
// Each agent's socket unit holds the agent's port file on the default root, and systemd's
// checker accepts both of its units.
TEST(SystemdUnit, EachAgentsSocketHoldsItsPortAndBothUnitsVerify) {
  // The program name also gives the names of both unit files, the manual page and the installed
  // path; built is the binary that takes the installed one's place.
  struct AgentUnitCase {
    const char* program;
    std::string_view port;
    const char* built;
  };
  for (const AgentUnitCase& agent :
       {AgentUnitCase{"HVXRemoteURLConnectionAgent", kHVXRemoteURLConnectionDaemonAuthGrantPortName,
                      HVX_REMOTE_URL_CONNECTION_AGENT},
        AgentUnitCase{"HVXCredentialsAgent", kHVXRemoteCredentialDaemonAuthGrantPortName, HVX_CREDENTIALS_AGENT}}) {
    SCOPED_TRACE(agent.program);
    const std::string name = agent.program;
    const std::string socket = readFile(kSource / "packaging" / "systemd" / (name + ".socket"));
    // The file name comes from the same port constant and IpcSocketPath function the code uses, so
    // renaming a port without editing the socket unit fails here. systemd expands %h to the user's
    // home directory.
    const std::string listen =
        "\nListenStream=%h/.local/share/halvix/run/" + platform::IpcSocketPath::fileNameForEndpoint(agent.port) + "\n";
    EXPECT_NE(socket.find(listen), std::string::npos) << listen;

    const std::optional<std::string> analyze = hvx::test::programOnPath("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the units were not verified";
    hvx::test::TemporaryDirectory scratch("hvx-systemd-agent-unit");
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path& dir = scratch.path();
    std::string service = readFile(kSource / "packaging" / "systemd" / (name + ".service"));
    const std::string installed = "/usr/local/bin/" + name;
    const size_t at = service.find(installed);
    ASSERT_NE(at, std::string::npos);
    service.replace(at, installed.size(), agent.built);
    // Service and socket go side by side under the same base name, because a socket unit activates
    // the service of its own name unless told otherwise.
    std::ofstream(dir / (name + ".service")) << service;
    std::ofstream(dir / (name + ".socket")) << socket;
    std::filesystem::create_directories(dir / "man" / "man8");
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::copy_file(kSource / "docs" / "man" / (name + ".8"), dir / "man" / "man8" / (name + ".8"));
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                                  "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                                  "MANPATH=" + (dir / "man").string(), "LC_ALL=C.UTF-8"};
    ChildProcess verify({*analyze, "--user", "verify", (dir / (name + ".socket")).string(),
                         (dir / (name + ".service")).string()},
                        ChildProcess::Options{.readErrors = true, .environment = &environment});
    ASSERT_TRUE(verify.started());
    EXPECT_EQ(verify.waitForExitCode(), 0) << verify.output();
    EXPECT_EQ(verify.output(), "") << "systemd-analyze warned";
  }
}
#endif

}  // namespace
