#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relay/allocator/HVXTrexaAllocateMessage.h"
#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relay {

// The allocator's record of one allocation exchange: a request this device sent, or an
// allocation the server pushed for another device's request. It drops the responses whose
// expiry has passed and, once it holds none, tells its owner (the discard callback) to forget
// it. Main queue.
class TXAllocation : public std::enable_shared_from_this<TXAllocation> {
 public:
  using ConnectReadyHandler = std::function<void(const std::optional<HVXError>&)>;
  using DiscardCallback = std::function<void(const std::shared_ptr<TXAllocation>&)>;

  // The shortest time until a purge pass, and the longest: an expiry further out than a day is
  // purged after a day.
  static constexpr double kMinimumPurgeDelayMilliseconds = 120000.0;
  static constexpr double kMaximumPurgeDelayMilliseconds = 24.0 * 3600.0 * 1000.0;

  // A record for a request sent now; its first purge pass runs 120 s later.
  static std::shared_ptr<TXAllocation> initWithRequest(std::shared_ptr<HVXTrexaAllocateMessage> request,
                                                       DiscardCallback discard);
  // A record for a pushed session-info dictionary, purged at its "qe".
  static std::shared_ptr<TXAllocation> initWithResponse(const hvx::ValueDictionary& sessionInfo,
                                                        DiscardCallback discard);

  // Schedules one more purge pass at `expiryMilliseconds` (time of day), at least 120 s and at
  // most a day from now.
  void setPurgeAtExpiration(double expiryMilliseconds);
  // Drops the expired responses; with none left, asks to be discarded.
  void _purgeAllocation();

  // Adds a response, unless an equal one is held already.
  void addResponse(const hvx::ValueDictionary& sessionInfo);

  const std::string& requestIDStr() const { return requestIDStr_; }
  const std::optional<std::string>& sessionIDStr() const { return sessionIDStr_; }
  const std::shared_ptr<HVXTrexaAllocateMessage>& request() const { return request_; }
  const std::vector<hvx::ValueDictionary>& responses() const { return responses_; }
  std::map<std::string, hvx::Data>& txSessionIDToPushToken() { return txSessionIDToPushToken_; }
  const std::map<std::string, hvx::Data>& txSessionIDToPushToken() const { return txSessionIDToPushToken_; }
  double startTime() const { return startTime_; }
  double duration() const { return duration_; }
  void setDuration(double milliseconds) { duration_ = milliseconds; }
  const ConnectReadyHandler& connectReadyHandler() const { return connectReadyHandler_; }
  void setConnectReadyHandler(ConnectReadyHandler handler) { connectReadyHandler_ = std::move(handler); }

 private:
  explicit TXAllocation(DiscardCallback discard) : discard_(std::move(discard)) {}

  std::string requestIDStr_;
  std::optional<std::string> sessionIDStr_;
  std::shared_ptr<HVXTrexaAllocateMessage> request_;
  std::vector<hvx::ValueDictionary> responses_;
  std::map<std::string, hvx::Data> txSessionIDToPushToken_;
  double startTime_ = 0;
  double duration_ = 0;
  ConnectReadyHandler connectReadyHandler_;
  DiscardCallback discard_;
};

}  // namespace hvx::relay
