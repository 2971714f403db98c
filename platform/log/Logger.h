#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LegacyFileLog.h"
#include "platform/log/LogHandle.h"
#include "platform/log/LogLevel.h"
#include "platform/log/LogRecord.h"
#include "platform/log/LogSink.h"

namespace hvx {

// The process-wide logger behind every log call. It holds the settings the gates read (a
// minimum level, per-category levels, the legacy switch), the sinks, and the legacy file.
// The gates are lock-free while no per-category level is set; writing takes one lock, so a
// record reaches every sink whole and in the order written. Every method may be called from
// any thread.
class Logger {
 public:
  // Lives until the process ends (never destroyed), so logging works during exit.
  static Logger& shared() {
    static Logger* const logger = new Logger();
    return *logger;
  }

  // ---- gates: true when a record would be written; nothing is formatted before them ----

  // A structured record at this level under this category. Always records always pass.
  bool willLog(LogLevel level, std::string_view category) const {
    if (level == LogLevel::Always) return true;
    if (hasCategoryLevels_.load(std::memory_order_relaxed)) return passesCategoryLevel(level, category);
    return static_cast<uint8_t>(level) >= minimumLevel_.load(std::memory_order_relaxed);
  }
  // The same for the default category (setDefaultCategory).
  bool willLogDefaultCategory(LogLevel level) const;

  enum class LegacyLine { Plain, Transport, Event };
  // A legacy line: the legacy switch is on and the level reaches the legacy minimum (Always
  // and event lines need only the switch); transport lines also need transport logging on.
  bool willLogLegacy(LogLevel level, LegacyLine line = LegacyLine::Plain) const;

  // ---- settings ----

  // Structured records below this level are dropped (initially Default).
  void setMinimumLevel(LogLevel level);
  LogLevel minimumLevel() const;
  // Overrides the minimum level for one category; nullopt removes the override.
  void setMinimumLevelForCategory(std::string_view category, std::optional<LogLevel> level);

  // The category of log calls that name none (QLLog, QLWarn's legacy facility, ...);
  // initially "Default". A program sets its own at start ("HVXDaemon" in halvixd).
  void setDefaultCategory(std::string_view category);
  std::string defaultCategory() const;

  // The legacy file log switch, off at start; the preferences turn it on. Turning it on opens
  // LegacyFileLog::defaultPath() under the current root: on failure the switch stays off and
  // the result is false with a reason. Turning it off closes the file.
  bool setLegacyLoggingEnabled(bool enabled, std::string* error = nullptr);
  bool legacyLoggingEnabled() const;
  // Legacy lines below this level are dropped (initially Default).
  void setLegacyMinimumLevel(LogLevel level);
  // Whether transport lines (HVXLogTransport) are written while the legacy log is on
  // (initially true).
  void setLegacyTransportLoggingEnabled(bool enabled);
  // The open legacy file, or empty while the switch is off.
  std::filesystem::path legacyLogPath() const;

  // ---- sinks ----

  // The stderr sink, on at start.
  void setStandardErrorLoggingEnabled(bool enabled);
  void addSink(std::shared_ptr<LogSink> sink);
  // Once this returns, the sink receives nothing more.
  void removeSink(const LogSink* sink);

  // ---- writing (the log calls use these after their gates) ----

  // The longest text one record carries: a longer one is cut at a UTF-8 character boundary and
  // ends with " <cut N bytes>", so that no single line can flood stderr or the legacy file.
  static constexpr size_t kMaxTextBytes = 64 * 1024;

  // Stamps time and thread on each record, cuts its text to kMaxTextBytes and hands it to every
  // sink and, when meant for it and the switch is on, the legacy file. Several records are
  // written together, unbroken. Inside a turn of an engine thread the stderr sink holds the
  // lines until the turn ends (platform/runtime/Turn.h); the legacy file gets each at once.
  void write(LogRecord record);
  void write(std::vector<LogRecord> records);

  void writeStructured(LogLevel level, const LogHandle& handle, std::string text);
  void writeLegacy(LogLevel level, std::string_view facility, std::string_view component,
                   std::string_view subcategory, std::string text, bool event = false);
  // A record for both logs: the structured log under `handle` (or the default category when
  // null) if `structured`, the legacy log under the same category as facility if `legacy`.
  void writeToBoth(LogLevel level, const LogHandle* handle, bool structured, bool legacy, std::string text);
  // Builds the record writeToBoth would write, without writing it.
  LogRecord recordForBoth(LogLevel level, const LogHandle* handle, bool structured, bool legacy,
                          std::string text) const;

  // Writes what the sinks hold back for the turns still running: always with `everything`,
  // else only when this thread's turn held lines back. Any thread.
  void flushDeferred(bool everything = true);

  // Back to the settings at start: levels, default category, legacy switch off, stderr on.
  // Added sinks stay.
  void resetSettingsForTesting();

 private:
  Logger();
  bool passesCategoryLevel(LogLevel level, std::string_view category) const;
  void dispatch(LogRecord& record);

  std::atomic<uint8_t> minimumLevel_;
  std::atomic<bool> hasCategoryLevels_{false};
  std::atomic<bool> legacyEnabled_{false};
  std::atomic<uint8_t> legacyMinimumLevel_;
  std::atomic<bool> legacyTransport_{true};
  std::atomic<bool> standardError_{true};

  mutable std::shared_mutex settingsMutex_;
  std::map<std::string, LogLevel, std::less<>> categoryLevels_;
  std::string defaultCategory_;

  mutable std::mutex writeMutex_;
  std::shared_ptr<LogSink> standardErrorSink_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  std::unique_ptr<LegacyFileLog> legacyFile_;
};

}  // namespace hvx
