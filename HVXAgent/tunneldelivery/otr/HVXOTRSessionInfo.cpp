/*
 * Runs the time-out of one token's negotiation. Setting the timer replaces the previous one, and
 * when it fires the record is reset under the controller's lock, then the controller's callback
 * and the metrics are called with the lock released. Setting and removing expect the caller to
 * hold that lock already.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRSessionInfo.h"

#include <cstdio>
#include <utility>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {
namespace {

constexpr hvx::LogHandle kOTRSessionInfoLog = hvx::LogHandle(hvx::LogFamily::HVX, "OTRController");
constexpr uint32_t kOTRSessionInfoTimedOutResult = 2;

std::string otrSessionInfoPointer(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

}  // namespace

std::shared_ptr<HVXOTRSessionInfo> HVXOTRSessionInfo::initWithToken(std::string token, std::mutex& recordLock,
                                                                    std::function<void(const std::string&)> onTimeout) {
  return std::make_shared<HVXOTRSessionInfo>(std::move(token), recordLock, std::move(onTimeout));
}

HVXOTRSessionInfo::HVXOTRSessionInfo(std::string token, std::mutex& recordLock,
                                     std::function<void(const std::string&)> onTimeout)
    : token_(std::move(token)), recordLock_(recordLock), onTimeout_(std::move(onTimeout)) {}

HVXOTRSessionInfo::~HVXOTRSessionInfo() {
  if (negotiationTimer_) negotiationTimer_->invalidate();
}

void HVXOTRSessionInfo::setNegotiationTimer() {
  removeNegotiationTimer();
  // shared_from_this needs the record to be owned by a shared_ptr, which initWithToken provides;
  // on a record made otherwise it throws std::bad_weak_ptr.
  negotiationTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kNegotiationTimeout, "otr-timer-" + token_, true, shared_from_this(), &HVXOTRSessionInfo::handleNegotiationTimeout);
  QLLog(kOTRSessionInfoLog, "Set OTR timer %@ for %@", otrSessionInfoPointer(negotiationTimer_.get()), token_);
}

void HVXOTRSessionInfo::removeNegotiationTimer() {
  if (!negotiationTimer_) return;
  QLLog(kOTRSessionInfoLog, "Remove OTR timer %@ for %@.", otrSessionInfoPointer(negotiationTimer_.get()), token_);
  negotiationTimer_->invalidate();
  negotiationTimer_.reset();
}

void HVXOTRSessionInfo::handleNegotiationTimeout(QLTimer* timer) {
  {
    std::lock_guard lock(recordLock_);
    // A timer replaced or cancelled after it was queued to fire does nothing.
    if (timer != negotiationTimer_.get()) return;
    QLLog(kOTRSessionInfoLog, "OTR timed out for %@, timer %@.", token_, otrSessionInfoPointer(timer));
    isNegotiating = false;
    isReady = false;
    lastStartTime = 0;
    // Called with the lock held, as it requires. It also empties negotiationTimer_, so
    // hasNegotiationTimer is false by the time the callback runs.
    removeNegotiationTimer();
  }
  // Outside the scope above because the callback takes the same lock, and a std::mutex cannot be
  // locked twice by one thread.
  if (onTimeout_) onTimeout_(token_);
  if (auto metrics = ::HVXQMTLogging::sharedInstance()) {
    // 30000 is kNegotiationTimeout in milliseconds, so the two must change together.
    metrics->OTRSessionNegotiationPriorityDurationResult(HVXOTRTopicFromToken(token_).value_or(""),
                                                         static_cast<uint64_t>(HVXOTRPriorityFromToken(token_)), 30000,
                                                         kOTRSessionInfoTimedOutResult);
  }
}

}  // namespace hvx::tunneldelivery
