#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

// Threads log while another changes levels and sinks: every record arrives whole, once.
TEST(LoggerConcurrency, RecordsFromManyThreadsArriveWhole) {
  hvx::Logger& logger = hvx::Logger::shared();
  logger.resetSettingsForTesting();
  logger.setStandardErrorLoggingEnabled(false);
  auto recording = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(recording);

  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      logger.setMinimumLevelForCategory("Other", i % 2 ? std::optional(hvx::LogLevel::Debug) : std::nullopt);
      logger.setDefaultCategory(i % 2 ? "A" : "B");
      auto extra = std::make_shared<hvx::RecordingLogSink>();
      hvx::ScopedLogSink briefly(extra);
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        hvx::logWarning(OSLogHandleForTransportCategory("Warning"), "thread %d line %d", t, i);
        QLLog("ql %d", i);
        // Not counted below, because the level of this category flips while the threads run.
        hvx::logDebug(OSLogHandleForHVXCategory("Other"), "maybe %d", i);
      }
    });
  }
  // The logging threads finish before the changer is told to stop, so settings keep changing for
  // as long as lines are written.
  for (auto& th : loggers) th.join();
  stop.store(true);
  changer.join();

  int warnings = 0;
  int qlLines = 0;
  for (const auto& r : recording->records()) {
    if (r.category == "Warning") {
      ++warnings;
      EXPECT_EQ(r.text.rfind("thread ", 0), 0u);
    } else if (r.text.rfind("ql ", 0) == 0) {
      ++qlLines;
      // "Default" is possible because a thread may log before the changer sets its first category.
      EXPECT_TRUE(r.category == "A" || r.category == "B" || r.category == "Default") << r.category;
    }
  }
  // 6 threads times 300 lines makes 1800; a lost record or a duplicate would change the count.
  EXPECT_EQ(warnings, kThreads * kLines);
  EXPECT_EQ(qlLines, kThreads * kLines);
  logger.resetSettingsForTesting();
}

}  // namespace
