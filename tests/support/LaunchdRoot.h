// A root for hvx-launchd: the services it listens for, and what its lines say about the agents it
// started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace hvx::test {

// A port the launcher listens on and the program it starts there (views for the one call).
struct LaunchdRootService {
  std::string_view port;
  std::string_view program;
};

// Writes ROOT/conf/launchd.plist naming `services`.
inline void writeLaunchdServices(const std::filesystem::path& root, const std::vector<LaunchdRootService>& services) {
  std::filesystem::create_directories(root / "conf");
  std::ofstream out(root / "conf" / "launchd.plist");
  out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Services</key><array>";
  for (const LaunchdRootService& service : services) {
    out << "<dict><key>Port</key><string>" << service.port << "</string><key>Program</key><string>" << service.program
        << "</string></dict>";
  }
  out << "</array></dict></plist>";
}

// The pid of the launcher's last "started PORT PID" line for `port`; 0 when it started none there.
inline pid_t launchdLastStartedPid(const std::vector<std::string>& launcherLines, std::string_view port) {
  pid_t pid = 0;
  const std::string prefix = "started " + std::string(port) + " ";
  for (const std::string& line : launcherLines) {
    if (line.rfind(prefix, 0) == 0) pid = static_cast<pid_t>(std::stol(line.substr(prefix.size())));
  }
  return pid;
}

// How many agents the launcher started, on any port.
inline size_t launchdStartCount(const std::vector<std::string>& launcherLines) {
  size_t starts = 0;
  for (const std::string& line : launcherLines) starts += line.rfind("started ", 0) == 0 ? 1 : 0;
  return starts;
}

}  // namespace hvx::test
