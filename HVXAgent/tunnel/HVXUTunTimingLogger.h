#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One timing record of the packet paths; times are monotonic seconds.
class HVXUTunTimingEvent {
 public:
  virtual ~HVXUTunTimingEvent() = default;
  virtual double timestamp() const = 0;
  // Appends the record's line of the timing table.
  virtual void appendToString(std::string& text) const = 0;
};

// Collects the packet paths' timing records while packet logging is on and logs them in batches:
// a batch is printed with the first record that comes more than 1 s after the batch began. One
// per process (made with the tunnel controller); the transport thread's alone.
class HVXUTunTimingLogger {
 public:
  static std::shared_ptr<HVXUTunTimingEvent> outgoingEventWithTimestampDurationProcessTimeCompressionTimeSendTimeBytes(
      double timestamp, double duration, double processTime, double compressionTime, double sendTime, int64_t bytes);
  static std::shared_ptr<HVXUTunTimingEvent>
  incomingEventWithTimestampDurationProcessTimeCompressionTimeKernelTimeBytes(double timestamp, double duration,
                                                                              double processTime,
                                                                              double compressionTime,
                                                                              double kernelTime, int64_t bytes);
  static std::shared_ptr<HVXUTunTimingEvent> kernelTestEventWithTimestampKernelTimeBytes(double timestamp,
                                                                                         double kernelTime,
                                                                                         int64_t bytes);

  // The process's logger (none before the controller made it).
  static std::shared_ptr<HVXUTunTimingLogger> shared();
  static void setShared(std::shared_ptr<HVXUTunTimingLogger> logger);

  void addEvent(std::shared_ptr<HVXUTunTimingEvent> event);
  // Logs the records so far as one table and starts a new batch.
  void printCurrent();

  size_t pendingEvents() const { return events_.size(); }

 private:
  std::vector<std::shared_ptr<HVXUTunTimingEvent>> events_;
  double lastPrintTime_ = 0;
};
