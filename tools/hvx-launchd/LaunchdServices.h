#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hvx::launchd {

// One program the launcher starts on demand: the IPC endpoint it listens on for it and the
// program (started as PROGRAM --root ROOT).
struct LaunchdService {
  std::string port;
  std::string program;
};

// conf/launchd.plist of the root: {"Services": [{"Port": string, "Program": absolute path}]}.
// None, with the reason, when the file is missing or refused or names no service.
std::optional<std::vector<LaunchdService>> readLaunchdServices(const std::filesystem::path& file, std::string* reason);

}  // namespace hvx::launchd
