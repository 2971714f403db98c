/*
 * Builds records of allocation exchanges and ages out their responses by wall-clock time. Either
 * initializer schedules a first purge pass through setPurgeAtExpiration, and the pass runs
 * _purgeAllocation if the record still exists. A pass does not schedule another, and neither does
 * addResponse, so whoever adds a response with a later expiry must schedule its pass.
 */
#include "HVXAgent/relay/allocator/TXAllocation.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/DispatchAfter.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kTXAllocationLog = OSLogHandleForTransportCategory("TXAllocation");

double txAllocationNowMilliseconds() { return QLTimeOfDay() * 1000.0; }

// A response's "qe"; missing or not finite counts as 0.
double txAllocationExpiry(const hvx::ValueDictionary& response) {
  const hvx::Value* expiry = response.find("qe");
  if (!expiry) return 0;
  std::optional<double> value = expiry->kind() == hvx::Value::Kind::Integer
                                    ? std::optional<double>(static_cast<double>(expiry->int64Value().value_or(0)))
                                    : expiry->doubleValue();
  return value && std::isfinite(*value) ? *value : 0;
}

}  // namespace

std::shared_ptr<TXAllocation> TXAllocation::initWithRequest(std::shared_ptr<HVXTrexaAllocateMessage> request,
                                                            DiscardCallback discard) {
  auto record = std::shared_ptr<TXAllocation>(new TXAllocation(std::move(discard)));
  // Without a request the record stays blank and no purge pass is scheduled for it.
  if (!request) return record;
  record->startTime_ = HVXMonotonicTimeGetSeconds();
  record->requestIDStr_ = request->requestIDStr.value_or("");
  if (request->HVXSessionID) record->sessionIDStr_ = QJUUIDStringFromData(*request->HVXSessionID);
  record->request_ = std::move(request);
  // An expiry of 0 lies far in the past, so the delay is raised to the 120 s minimum. The pass
  // needs a shared owner, which exists by now.
  record->setPurgeAtExpiration(0);
  return record;
}

std::shared_ptr<TXAllocation> TXAllocation::initWithResponse(const hvx::ValueDictionary& sessionInfo,
                                                             DiscardCallback discard) {
  auto record = std::shared_ptr<TXAllocation>(new TXAllocation(std::move(discard)));
  if (const std::string* requestID = sessionInfo.find("U") ? sessionInfo.find("U")->stringValue() : nullptr) {
    record->requestIDStr_ = *requestID;
  }
  if (const std::string* sessionID = sessionInfo.find("qids") ? sessionInfo.find("qids")->stringValue() : nullptr) {
    record->sessionIDStr_ = *sessionID;
  }
  record->responses_.push_back(sessionInfo);
  record->setPurgeAtExpiration(txAllocationExpiry(sessionInfo));
  return record;
}

void TXAllocation::setPurgeAtExpiration(double expiryMilliseconds) {
  // An expiry 10 s away waits 120 s and one three days away waits 24 hours; a value that is not
  // finite also gets the minimum.
  double delay = std::isfinite(expiryMilliseconds) ? expiryMilliseconds - txAllocationNowMilliseconds() : 0;
  delay = std::clamp(delay, kMinimumPurgeDelayMilliseconds, kMaximumPurgeDelayMilliseconds);
  // Held weakly, so a scheduled pass does not keep a forgotten record alive for up to a day.
  std::weak_ptr<TXAllocation> weakRecord = weak_from_this();
  ql_dispatch_after(
      [weakRecord] {
        if (std::shared_ptr<TXAllocation> record = weakRecord.lock()) record->_purgeAllocation();
      },
      delay / 1000.0);
}

void TXAllocation::_purgeAllocation() {
  const double now = txAllocationNowMilliseconds();
  std::erase_if(responses_, [now](const hvx::ValueDictionary& response) {
    const double expiry = txAllocationExpiry(response);
    // An expiry equal to now has passed. A response without a usable "qe" counts as 0 and goes at
    // the first pass.
    if (expiry > now) return false;
    const hvx::Value* relaySessionID = response.find("txsi");
    QLLog(kTXAllocationLog, "allocation for TX session %@ expired (%f > %@). Discard it.",
          relaySessionID ? relaySessionID->description() : std::string("(null)"), now, expiry);
    return true;
  });
  // Also true for a request that never got a response.
  if (responses_.empty() && discard_) discard_(shared_from_this());
}

void TXAllocation::addResponse(const hvx::ValueDictionary& sessionInfo) {
  if (std::find(responses_.begin(), responses_.end(), sessionInfo) == responses_.end()) {
    responses_.push_back(sessionInfo);
  }
}

}  // namespace hvx::relay
