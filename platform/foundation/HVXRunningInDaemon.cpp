#include "platform/foundation/HVXRunningInDaemon.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace {

constexpr int kNoOverride = -1;
std::atomic<int> testOverride{kNoOverride};

bool executableIsDaemon() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return !error && exe.filename() == "halvixd";
}

}  // namespace

bool HVXRunningInDaemon() {
  const int forced = testOverride.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return forced != 0;
  static const bool isDaemon = executableIsDaemon();
  return isDaemon;
}

namespace hvx {

void setRunningInDaemonForTesting(std::optional<bool> value) {
  testOverride.store(value ? (*value ? 1 : 0) : kNoOverride, std::memory_order_relaxed);
}

}  // namespace hvx
