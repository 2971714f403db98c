/*
 * Tells whether the current process is halvixd from the file name of its executable.
 * HVXRunningInDaemon looks at the test override on every call and otherwise returns an answer
 * computed on first need and then cached.
 */
#include "platform/foundation/HVXRunningInDaemon.h"

#include <atomic>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

constexpr int kNoOverride = -1;
std::atomic<int> testOverride{kNoOverride};

bool executableIsDaemon() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // A link that cannot be read counts as not being the daemon.
  return !error && hvx::isDaemonExecutablePath(exe.string());
}

}  // namespace

bool HVXRunningInDaemon() {
  const int forced = testOverride.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return forced != 0;
  // The override never touches this cached value, so clearing it brings the real answer back.
  static const bool isDaemon = executableIsDaemon();
  return isDaemon;
}

namespace hvx {

bool isDaemonExecutablePath(std::string_view path) {
  // A binary replaced while it runs (an upgrade) reads back with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  const size_t slash = path.rfind('/');
  // A path without a slash is taken whole as the name; "/usr/sbin/halvixd (deleted)" has lost its
  // suffix by now and gives "halvixd".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "halvixd";
}

void setRunningInDaemonForTesting(std::optional<bool> value) {
  testOverride.store(value ? (*value ? 1 : 0) : kNoOverride, std::memory_order_relaxed);
}

}  // namespace hvx
