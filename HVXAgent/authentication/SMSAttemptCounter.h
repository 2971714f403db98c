#pragma once

#include <cstdint>
#include <optional>

namespace hvx::authentication {

// The count of identification SMS confirmed delivered, kept in the preference domain
// "com.vexlo.conference" as "TotalSMSAttempts", with the date its first SMS was counted beside
// it as "TotalSMSAttemptsStartDate" (seconds since 2001). A stored count that is not an integer
// from 0 to 2^32-1 reads as the limit reached (2^32-1), so damage never frees more paid SMS.
// Main queue.
class SMSAttemptCounter {
 public:
  static constexpr const char* kDomain = "com.vexlo.conference";
  static constexpr const char* kCountKey = "TotalSMSAttempts";
  static constexpr const char* kStartKey = "TotalSMSAttemptsStartDate";
  // How long a count is kept once it has started, whatever else asks to reset it.
  static constexpr double kCoolDownSeconds = 86400;

  // Reads the stored count (cached read; absent is 0) and start. A count above 0 without a
  // usable start gets the start now (written), so it too cools down in 24 h. Logs a refused value.
  void load();

  uint32_t count() const { return count_; }
  std::optional<double> startDate() const { return start_; }

  // One more confirmed SMS (held at 2^32-1); the first of a count stamps its start. Written.
  void increment();
  // The count and its start are gone: 0 written, the start removed.
  void clear();
  // Whether 24 h have passed since the count started (true without a start). A start in the
  // future (the clock was set back) is moved to now, so the wait is not lengthened by it.
  bool coolDownPassed();

 private:
  void writeStart();

  uint32_t count_ = 0;
  std::optional<double> start_;
};

}  // namespace hvx::authentication
