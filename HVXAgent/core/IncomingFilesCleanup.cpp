#include "HVXAgent/core/IncomingFilesCleanup.h"

#include <string>
#include <system_error>

#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

namespace {

constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("HVXDaemon");

std::string describe(const std::error_code& error) { return error.message(); }

}  // namespace

void cleanupIncomingFilesDirectory(const std::filesystem::path& incomingFiles,
                                   const std::filesystem::path& toBeDeleted) {
  const double start = platform::Clock::monotonicNow();

  std::error_code error;
  std::filesystem::create_directories(toBeDeleted, error);
  if (error) QLWarn("Failed to create to-be-deleted directory %@ error %@", toBeDeleted.string(), describe(error));

  error.clear();
  std::filesystem::rename(incomingFiles, toBeDeleted / StringGUID(), error);
  if (error) {
    QLWarn("Failed to move incoming files to to-be-deleted directory %@ error %@ -- delete anyway",
           toBeDeleted.string(), describe(error));
    const double removalStart = platform::Clock::monotonicNow();
    std::error_code ignored;
    std::filesystem::remove_all(incomingFiles, ignored);
    QLLog(kTransportLog, "Last resort file removal took %0.6lf seconds", platform::Clock::monotonicNow() - removalStart);
  }

  platform::Queue::global(platform::QualityOfService::Background)
      .after(kDelayedIncomingFilesRemovalSeconds, [toBeDeleted] {
        const double removalStart = platform::Clock::monotonicNow();
        std::error_code ignored;
        std::filesystem::remove_all(toBeDeleted, ignored);
        QLLog("Delayed background file removal took %0.6lf seconds", platform::Clock::monotonicNow() - removalStart);
      });

  error.clear();
  std::filesystem::create_directories(incomingFiles, error);
  if (error) QLWarn("Failed to create incoming files directory %@ error %@", incomingFiles.string(), describe(error));

  QLLog("HVX incoming files directory cleanup-on-init took %0.6lf seconds", platform::Clock::monotonicNow() - start);
}

}  // namespace hvx::core
