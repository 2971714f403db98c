#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// systemd's own checker accepts the unit as a user unit, its program (here the one just built)
// and the manual pages it names included.
TEST(SystemdUnit, IsAcceptedBySystemdAnalyzeVerify) {
  const std::optional<std::string> analyze = hvx::test::programOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
  hvx::test::TemporaryDirectory scratch("hvx-systemd-unit");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path& dir = scratch.path();

  std::string unit = unitText();
  const size_t at = unit.find(kInstalledProgram);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string(kInstalledProgram).size(), HVX_HALVIXD);
  std::ofstream(dir / "halvixd.service") << unit;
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
  EXPECT_EQ(verify.output(), "") << "systemd-analyze warned";
}

#ifdef HVX_REMOTE_URL_CONNECTION_AGENT
// The URL-connection agent's socket unit holds the agent's port file on the default root, and
// systemd's checker accepts both of its units.
TEST(SystemdUnit, TheURLAgentsSocketHoldsItsPortAndBothUnitsVerify) {
  const std::string socket = readFile(kSource / "packaging" / "systemd" / "HVXRemoteURLConnectionAgent.socket");
  const std::string listen = "\nListenStream=%h/.local/share/halvix/run/" +
                             platform::IpcSocketPath::fileNameForEndpoint(kHVXRemoteURLConnectionDaemonAuthGrantPortName) +
                             "\n";
  EXPECT_NE(socket.find(listen), std::string::npos) << listen;

  const std::optional<std::string> analyze = hvx::test::programOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the units were not verified";
  hvx::test::TemporaryDirectory scratch("hvx-systemd-agent-unit");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path& dir = scratch.path();
  std::string service = readFile(kSource / "packaging" / "systemd" / "HVXRemoteURLConnectionAgent.service");
  const std::string installed = "/usr/local/bin/HVXRemoteURLConnectionAgent";
  const size_t at = service.find(installed);
  ASSERT_NE(at, std::string::npos);
  service.replace(at, installed.size(), HVX_REMOTE_URL_CONNECTION_AGENT);
  std::ofstream(dir / "HVXRemoteURLConnectionAgent.service") << service;
  std::ofstream(dir / "HVXRemoteURLConnectionAgent.socket") << socket;
  std::filesystem::create_directories(dir / "man" / "man8");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::copy_file(kSource / "docs" / "man" / "HVXRemoteURLConnectionAgent.8",
                             dir / "man" / "man8" / "HVXRemoteURLConnectionAgent.8");
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                                "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                                "MANPATH=" + (dir / "man").string(), "LC_ALL=C.UTF-8"};
  ChildProcess verify({*analyze, "--user", "verify", (dir / "HVXRemoteURLConnectionAgent.socket").string(),
                       (dir / "HVXRemoteURLConnectionAgent.service").string()},
                      ChildProcess::Options{.readErrors = true, .environment = &environment});
  ASSERT_TRUE(verify.started());
  EXPECT_EQ(verify.waitForExitCode(), 0) << verify.output();
  EXPECT_EQ(verify.output(), "") << "systemd-analyze warned";
}
#endif

}  // namespace
