/*
 * Decides which log records are wanted and passes them to standard error, added sinks and the
 * legacy file. The level tests read atomics and take settingsMutex_ only when category settings
 * matter, while all writing happens under writeMutex_, so sinks see one record at a time. The
 * write functions do not test levels themselves; that is left to their caller. Sinks may hold
 * lines back during a turn, and a per-thread flag tells flushDeferred whether this thread's turn
 * has to push them out.
 */
#include "platform/log/Logger.h"

#include <unistd.h>

#include <algorithm>

#include "platform/log/StreamLogSink.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Turn.h"

namespace hvx {
namespace {

constexpr LogLevel kInitialMinimumLevel = LogLevel::Default;
constexpr std::string_view kInitialDefaultCategory = "Default";

// Whether this thread's current turn has lines held back.
thread_local bool tDeferredHere = false;

pid_t currentThreadID() {
  // Kept per thread so that the system call is made once and not for each record.
  thread_local const pid_t id = ::gettid();
  return id;
}

uint8_t levelValue(LogLevel level) { return static_cast<uint8_t>(level); }

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Cuts `text` to at most `limit` bytes before its marker, at the start of a UTF-8 character.
void cutToLimit(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t end = limit;
  while (end > 0 && isContinuationByte(text[end])) --end;
  const size_t cut = text.size() - end;
  text.resize(end);
  text += " <cut " + std::to_string(cut) + " bytes>";
}

}  // namespace

Logger::Logger()
    : minimumLevel_(levelValue(kInitialMinimumLevel)),
      legacyMinimumLevel_(levelValue(kInitialMinimumLevel)),
      defaultCategory_(kInitialDefaultCategory),
      standardErrorSink_(std::make_shared<StreamLogSink>(2)) {
  // The hook finds the logger through shared() when it runs, not here, so this constructor does
  // not call back into an object still being built.
  platform::setTurnOutputFlush([](bool everything) { Logger::shared().flushDeferred(everything); });
}

bool Logger::passesCategoryLevel(LogLevel level, std::string_view category) const {
  if (level == LogLevel::Always) return true;
  if (hasCategoryLevels_.load(std::memory_order_relaxed)) {
    std::shared_lock<std::shared_mutex> lock(settingsMutex_);
    // A category's own level replaces the general minimum in both directions: with the minimum at
    // Warning and the category at Debug, an Info record passes.
    auto it = categoryLevels_.find(category);
    if (it != categoryLevels_.end()) return levelValue(level) >= levelValue(it->second);
  }
  return levelValue(level) >= minimumLevel_.load(std::memory_order_relaxed);
}

bool Logger::willLogDefaultCategory(LogLevel level) const {
  // With no category levels set the name cannot matter, so an empty one saves the lock and the
  // copy of the default category.
  if (!hasCategoryLevels_.load(std::memory_order_relaxed)) return passesCategoryLevel(level, {});
  return passesCategoryLevel(level, defaultCategory());
}

bool Logger::willLogLegacy(LogLevel level, LegacyLine line) const {
  // The two switches come first, so they hold back even Always records and events; those skip only
  // the level test.
  if (!legacyEnabled_.load(std::memory_order_relaxed)) return false;
  if (line == LegacyLine::Transport && !legacyTransport_.load(std::memory_order_relaxed)) return false;
  if (line == LegacyLine::Event || level == LogLevel::Always) return true;
  return levelValue(level) >= legacyMinimumLevel_.load(std::memory_order_relaxed);
}

void Logger::setMinimumLevel(LogLevel level) { minimumLevel_.store(levelValue(level)); }

LogLevel Logger::minimumLevel() const { return static_cast<LogLevel>(minimumLevel_.load()); }

void Logger::setMinimumLevelForCategory(std::string_view category, std::optional<LogLevel> level) {
  std::unique_lock<std::shared_mutex> lock(settingsMutex_);
  if (level) {
    categoryLevels_[std::string(category)] = *level;
  } else if (auto it = categoryLevels_.find(category); it != categoryLevels_.end()) {
    categoryLevels_.erase(it);
  }
  // Stored while the lock is held, so the flag agrees with the map when the next change begins.
  hasCategoryLevels_.store(!categoryLevels_.empty());
}

void Logger::setDefaultCategory(std::string_view category) {
  std::unique_lock<std::shared_mutex> lock(settingsMutex_);
  defaultCategory_ = std::string(category);
}

std::string Logger::defaultCategory() const {
  // A copy is returned because a reference would be read after the lock is gone.
  std::shared_lock<std::shared_mutex> lock(settingsMutex_);
  return defaultCategory_;
}

bool Logger::setLegacyLoggingEnabled(bool enabled, std::string* error) {
  std::unique_ptr<LegacyFileLog> opened;
  if (enabled) {
    // The new file is opened before the lock is taken, so other threads can go on logging
    // meanwhile. A failed open returns early and leaves the current file and switch as they were.
    opened = LegacyFileLog::open(LegacyFileLog::defaultPath(), LegacyFileLog::kDefaultSizeLimit, error);
    if (!opened) return false;
  }
  // Declared outside the locked block, so the old file is destroyed only after writeMutex_ is
  // released.
  std::unique_ptr<LegacyFileLog> previous;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    previous = std::move(legacyFile_);
    legacyFile_ = std::move(opened);
    legacyEnabled_.store(enabled);
  }
  return true;
}

bool Logger::legacyLoggingEnabled() const { return legacyEnabled_.load(); }

void Logger::setLegacyMinimumLevel(LogLevel level) { legacyMinimumLevel_.store(levelValue(level)); }

void Logger::setLegacyTransportLoggingEnabled(bool enabled) { legacyTransport_.store(enabled); }

std::filesystem::path Logger::legacyLogPath() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return legacyFile_ ? legacyFile_->path() : std::filesystem::path();
}

void Logger::setStandardErrorLoggingEnabled(bool enabled) { standardError_.store(enabled); }

void Logger::addSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  sinks_.push_back(std::move(sink));
}

void Logger::removeSink(const LogSink* sink) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first.
  std::shared_ptr<LogSink> removed;
  std::lock_guard<std::mutex> lock(writeMutex_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
  if (it != sinks_.end()) {
    (*it)->flush();  // what it holds back is still its own
    removed = std::move(*it);  // released after the lock, in case this was its last owner
    sinks_.erase(it);
  }
}

void Logger::dispatch(LogRecord& record) {
  // The caller must hold writeMutex_, and must be the thread that logged, since its id is stamped
  // here.
  record.threadID = currentThreadID();
  cutToLimit(record.text, kMaxTextBytes);
  if (standardError_.load(std::memory_order_relaxed)) standardErrorSink_->write(record);
  // Sinks get every record whatever its flags say, so each sink has to look at toStructuredLog and
  // toLegacyLog itself; only the legacy file is filtered here.
  for (const auto& sink : sinks_) sink->write(record);
  if (legacyFile_ && record.toLegacyLog) legacyFile_->write(record);
  if (platform::TurnScope::deferring()) tDeferredHere = true;
}

void Logger::flushDeferred(bool everything) {
  // A turn that logged nothing takes no lock: the lines of others go out at their own turns' end.
  if (!everything && !tDeferredHere) return;
  tDeferredHere = false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  standardErrorSink_->flush();
  for (const auto& sink : sinks_) sink->flush();
}

void Logger::write(LogRecord record) {
  // Read before the lock: the clock of a test engine takes the engine's own lock.
  record.date = platform::Clock::nowForLog();
  std::lock_guard<std::mutex> lock(writeMutex_);
  dispatch(record);
}

void Logger::write(std::vector<LogRecord> records) {
  const double date = platform::Clock::nowForLog();
  for (LogRecord& record : records) record.date = date;
  // One date and one hold of the lock cover the whole batch, so its records stay together and in
  // order, with no other thread's lines between them.
  std::lock_guard<std::mutex> lock(writeMutex_);
  for (LogRecord& record : records) dispatch(record);
}

void Logger::writeStructured(LogLevel level, const LogHandle& handle, std::string text) {
  LogRecord record;
  record.level = level;
  record.text = std::move(text);
  record.toStructuredLog = true;
  record.family = handle.family;
  // The handle only views its category, so the record takes a copy of its own.
  record.category = std::string(handle.category);
  write(std::move(record));
}

void Logger::writeLegacy(LogLevel level, std::string_view facility, std::string_view component,
                         std::string_view subcategory, std::string text, bool event) {
  LogRecord record;
  record.level = level;
  record.text = std::move(text);
  record.toLegacyLog = true;
  record.legacyEvent = event;
  record.facility = std::string(facility);
  record.component = std::string(component);
  record.subcategory = std::string(subcategory);
  write(std::move(record));
}

LogRecord Logger::recordForBoth(LogLevel level, const LogHandle* handle, bool structured, bool legacy,
                                std::string text) const {
  LogRecord record;
  record.level = level;
  record.text = std::move(text);
  record.toStructuredLog = structured;
  record.toLegacyLog = legacy;
  record.family = handle ? handle->family : LogFamily::HVX;
  // Without a handle the record goes to the HVX family under the default category. Reading that
  // takes and releases settingsMutex_ before write() locks writeMutex_.
  record.category = handle ? std::string(handle->category) : defaultCategory();
  // The category doubles as the legacy facility, and the other two fields stay empty: category
  // "Net" appears in formatLegacyLogLine as "Net/-/-".
  record.facility = record.category;
  return record;
}

void Logger::writeToBoth(LogLevel level, const LogHandle* handle, bool structured, bool legacy, std::string text) {
  write(recordForBoth(level, handle, structured, legacy, std::move(text)));
}

// Restores levels, switches and the default category, and closes the legacy file; sinks that were
// added stay.
void Logger::resetSettingsForTesting() {
  minimumLevel_.store(levelValue(kInitialMinimumLevel));
  legacyMinimumLevel_.store(levelValue(kInitialMinimumLevel));
  legacyTransport_.store(true);
  standardError_.store(true);
  {
    std::unique_lock<std::shared_mutex> lock(settingsMutex_);
    categoryLevels_.clear();
    hasCategoryLevels_.store(false);
    defaultCategory_ = std::string(kInitialDefaultCategory);
  }
  setLegacyLoggingEnabled(false);
}

}  // namespace hvx
