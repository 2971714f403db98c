/*
 * Gathers timing records of packets and logs them as one text table per batch. The static makers
 * build one of three record types behind a common interface; addEvent() collects them and calls
 * printCurrent() once a batch is old enough, and each record then formats its own row. The shared
 * logger pointer has a mutex, but the records inside a logger do not, so adding and printing must
 * stay on one thread.
 */
#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kTimingLoggerLog = OSLogHandleForTransportCategory("UTun");

// Guards the shared pointer only, not the logger it points to.
std::mutex& sharedTimingLoggerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<HVXUTunTimingLogger>& sharedTimingLogger() {
  static std::shared_ptr<HVXUTunTimingLogger> logger;
  return logger;
}

// Formats one row through a fixed buffer. A row longer than 255 characters is cut, and a
// formatting error appends nothing.
void appendFormatted(std::string& text, const char* format, auto... values) {
  char line[256];
  const int length = std::snprintf(line, sizeof line, format, values...);
  // snprintf returns the length the full text would have had, which can exceed the buffer; the
  // clamp keeps append() from reading past it.
  if (length > 0) text.append(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

// The row marked "o": total, processing, compression and send times, then the byte count. The send
// time goes in the column headed "kernel".
class TimingEventOutgoing final : public HVXUTunTimingEvent {
 public:
  TimingEventOutgoing(double timestamp, double duration, double processTime, double compressionTime, double sendTime,
                      int64_t bytes)
      : timestamp_(timestamp), duration_(duration), processTime_(processTime), compressionTime_(compressionTime),
        sendTime_(sendTime), bytes_(bytes) {}
  double timestamp() const override { return timestamp_; }
  void appendToString(std::string& text) const override {
    // The timestamp is zero-padded to 13 characters, so 12.5 prints as 000012.500000. The
    // 18-character columns must match the heading in printCurrent(). The cast to long is there for
    // %ld.
    appendFormatted(text, " o              [%013.06lf] %18.09f%18.09f%18.09f%18.09f%18ld\n", timestamp_, duration_,
                    processTime_, compressionTime_, sendTime_, static_cast<long>(bytes_));
  }

 private:
  double timestamp_, duration_, processTime_, compressionTime_, sendTime_;
  int64_t bytes_;
};

// The row marked "i", laid out like the outgoing one but with a kernel time in the fourth time
// column.
class TimingEventIncoming final : public HVXUTunTimingEvent {
 public:
  TimingEventIncoming(double timestamp, double duration, double processTime, double compressionTime,
                      double kernelTime, int64_t bytes)
      : timestamp_(timestamp), duration_(duration), processTime_(processTime), compressionTime_(compressionTime),
        kernelTime_(kernelTime), bytes_(bytes) {}
  double timestamp() const override { return timestamp_; }
  void appendToString(std::string& text) const override {
    appendFormatted(text, " i              [%013.06lf] %18.09f%18.09f%18.09f%18.09f%18ld\n", timestamp_, duration_,
                    processTime_, compressionTime_, kernelTime_, static_cast<long>(bytes_));
  }

 private:
  double timestamp_, duration_, processTime_, compressionTime_, kernelTime_;
  int64_t bytes_;
};

// The row marked "k", for records that have only a kernel time and a byte count.
class TimingEventKernelTest final : public HVXUTunTimingEvent {
 public:
  TimingEventKernelTest(double timestamp, double kernelTime, int64_t bytes)
      : timestamp_(timestamp), kernelTime_(kernelTime), bytes_(bytes) {}
  double timestamp() const override { return timestamp_; }
  void appendToString(std::string& text) const override {
    // The dashes fill the three columns without a value at the same width, so the kernel time
    // stays under its heading.
    appendFormatted(text, " k              [%013.06lf] %18s%18s%18s%18.09f%18ld\n", timestamp_, "-", "-", "-",
                    kernelTime_, static_cast<long>(bytes_));
  }

 private:
  double timestamp_, kernelTime_;
  int64_t bytes_;
};

}  // namespace

std::shared_ptr<HVXUTunTimingEvent>
HVXUTunTimingLogger::outgoingEventWithTimestampDurationProcessTimeCompressionTimeSendTimeBytes(
    double timestamp, double duration, double processTime, double compressionTime, double sendTime, int64_t bytes) {
  return std::make_shared<TimingEventOutgoing>(timestamp, duration, processTime, compressionTime, sendTime, bytes);
}

std::shared_ptr<HVXUTunTimingEvent>
HVXUTunTimingLogger::incomingEventWithTimestampDurationProcessTimeCompressionTimeKernelTimeBytes(
    double timestamp, double duration, double processTime, double compressionTime, double kernelTime, int64_t bytes) {
  return std::make_shared<TimingEventIncoming>(timestamp, duration, processTime, compressionTime, kernelTime, bytes);
}

std::shared_ptr<HVXUTunTimingEvent> HVXUTunTimingLogger::kernelTestEventWithTimestampKernelTimeBytes(
    double timestamp, double kernelTime, int64_t bytes) {
  return std::make_shared<TimingEventKernelTest>(timestamp, kernelTime, bytes);
}

// Returns a copy of the pointer taken under the lock, so the caller's logger stays alive even if
// setShared() replaces it meanwhile.
std::shared_ptr<HVXUTunTimingLogger> HVXUTunTimingLogger::shared() {
  std::lock_guard<std::mutex> lock(sharedTimingLoggerMutex());
  return sharedTimingLogger();
}

void HVXUTunTimingLogger::setShared(std::shared_ptr<HVXUTunTimingLogger> logger) {
  std::lock_guard<std::mutex> lock(sharedTimingLoggerMutex());
  sharedTimingLogger() = std::move(logger);
}

void HVXUTunTimingLogger::addEvent(std::shared_ptr<HVXUTunTimingEvent> event) {
  if (!event) return;
  const double now = HVXMonotonicTimeGetSeconds();
  // The clock starts with the first record of a batch, so idle time before it does not count.
  if (events_.empty()) lastPrintTime_ = now;
  events_.push_back(std::move(event));
  // Age is measured by arrival, not by the records' own timestamps. With arrivals at 10.0, 10.9
  // and 11.2, the third prints all three. No timer runs, so a last batch waits for another record
  // or a direct printCurrent().
  if (now - lastPrintTime_ > 1.0) {
    lastPrintTime_ = now;
    printCurrent();
  }
}

void HVXUTunTimingLogger::printCurrent() {
  std::vector<std::shared_ptr<HVXUTunTimingEvent>> events = std::move(events_);
  // A moved-from vector is valid but its content is unspecified; clearing it guarantees that the
  // next addEvent() sees an empty batch.
  events_.clear();
  const double start = HVXMonotonicTimeGetSeconds();
  std::string text;
  // Reserving up front spares repeated reallocation while the rows are appended.
  text.reserve(5000);
  text +=
      "                [  timestamp  ]        total-time   processing-time  compression-only            kernel        "
      "     bytes \n";
  for (const std::shared_ptr<HVXUTunTimingEvent>& event : events) event->appendToString(text);
  // Covers building the text only, not the logging below.
  const double spent = HVXMonotonicTimeGetSeconds() - start;
  char spentText[32];
  std::snprintf(spentText, sizeof spentText, "%0.9f", spent);
  QLLog(kTimingLoggerLog, "Timing events: (%s to generate)\n%@", std::string(spentText), text);
}
