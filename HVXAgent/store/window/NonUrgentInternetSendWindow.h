#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDOutgoingMessage.h"
#include "platform/error/HVXError.h"
#include "platform/runtime/Timer.h"

namespace hvx::store {

// The daemon's non-urgent internet send window: stored non-urgent messages for the server go
// out in rare batches, at most one per 1800 s timer period, only while the daemon's push
// connection is up, and only when a die roll succeeds with the probability that the messaging
// bag gives for the time of day. Compatible plain messages are combined into one bulked send.
//
// Main queue, every method; the send completions may come on any queue and hop to the main
// queue for their bookkeeping.
class NonUrgentInternetSendWindow : public std::enable_shared_from_this<NonUrgentInternetSendWindow> {
 public:
  static constexpr double kSendTimerIntervalSeconds = 1800;
  static constexpr double kBudgetToleranceSeconds = 60;
  static constexpr double kProbabilityZero = 2.220446049250313e-16;
  static constexpr double kProbabilityOne = 0.9999999999999998;
  static constexpr double kDieScale = 2147483648.0;
  static constexpr int64_t kMessagesPerPriority = 10000;
  static constexpr const char* kPushPortName = "com.vexlo.halvixd.vps";

  static std::shared_ptr<NonUrgentInternetSendWindow> create();
  ~NonUrgentInternetSendWindow();

  // Tries to send one batch (see the class comment).
  void _processOutgoingNonUrgentInternetMessages();
  // Schedules the one-shot send timer when none exists.
  void _updateNonUrgentInternetSendTimer();
  // The timer's action: clears the timer, then tries a batch.
  void _nonUrgentInternetSendTimerFired();
  // No budget while a timer exists whose fire date is more than 60 s away in either direction.
  bool _hasNonUrgentInternetSendingBudget();
  double _nonUrgentInternetSendProbabilityForCurrentWindow();
  // Draws 31 random bits against the current probability; records the time of the roll first.
  bool _rollDieForNonUrgentInternetSend();
  int64_t _currentSecondsIntoDay() const;

  // The pending timer's fire date (seconds since 2001), or none.
  std::optional<double> timerFireDate() const { return timer_ ? std::optional<double>(fireDate_) : std::nullopt; }
  // The date of the last die roll, or none before the first.
  std::optional<double> lastAttemptDate() const { return lastAttempt_; }

  // Whether a send that finished with `responseCode` may go again in a later window.
  static bool isRetryableResponseCode(int64_t responseCode);

 private:
  using Message = HVXDOutgoingMessage::Ref;
  struct Entry {
    Message message;
    uint32_t dataProtectionClass = 0;
  };

  NonUrgentInternetSendWindow() = default;
  void invalidateTimer();
  std::vector<Entry> gatherOutgoingEntries(size_t* gathered, size_t* omitted);
  void sendEntry(const Entry& entry);
  // The last call of an entry's send: deletes on success, marks unsent on a retryable failure,
  // tells the service's clients of a terminal failure and deletes.
  static void finishEntry(const Entry& entry, int64_t responseCode, const std::optional<HVXError>& error);
  static void deleteEntryAndCombinedMessages(const Entry& entry);
  static void markEntryAndCombinedMessagesUnsent(const Entry& entry);
  static void broadcastFailure(const Entry& entry, int64_t responseCode, const std::optional<HVXError>& error);

  std::shared_ptr<platform::Timer> timer_;
  double fireDate_ = 0;
  std::optional<double> lastAttempt_;
};

}  // namespace hvx::store
