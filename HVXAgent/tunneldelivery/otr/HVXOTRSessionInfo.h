#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/runtime/QLTimer.h"

namespace hvx::tunneldelivery {

// The test callback of an OTR session: token, error or none, setup time in seconds.
using HVXOTRTestBlock = std::function<void(const std::string& token, const std::optional<HVXError>& error,
                                           double setupTime)>;

// The record the OTR controller keeps for one session token: negotiating, ready or suspended,
// when the running negotiation started, the number of the latest one, its 30-second timer and a
// test callback. The fields are read and written only under the controller's record lock
// (`recordLock`); the timer's time-out takes that lock itself for the record's own changes and
// releases it before it calls `onTimeout` with the token (the controller runs the time-out
// callbacks there, under the same lock).
class HVXOTRSessionInfo : public std::enable_shared_from_this<HVXOTRSessionInfo> {
 public:
  static constexpr double kNegotiationTimeout = 30.0;

  static std::shared_ptr<HVXOTRSessionInfo> initWithToken(std::string token, std::mutex& recordLock,
                                                          std::function<void(const std::string&)> onTimeout);
  ~HVXOTRSessionInfo();

  const std::string& token() const { return token_; }
  bool isNegotiating = false;
  bool isReady = false;
  bool isSuspended = false;
  double lastStartTime = 0;
  uint32_t negotiationCount = 0;
  void setOTRTestBlock(HVXOTRTestBlock block) { otrTestBlock_ = std::move(block); }
  const HVXOTRTestBlock& otrTestBlock() const { return otrTestBlock_; }

  // Starts the 30-second negotiation timer, replacing any running one. Caller holds the lock.
  void setNegotiationTimer();
  // Cancels the running timer, if any. Caller holds the lock.
  void removeNegotiationTimer();
  bool hasNegotiationTimer() const { return negotiationTimer_ != nullptr; }

  HVXOTRSessionInfo(std::string token, std::mutex& recordLock, std::function<void(const std::string&)> onTimeout);

 private:
  void handleNegotiationTimeout(QLTimer* timer);

  const std::string token_;
  std::mutex& recordLock_;
  const std::function<void(const std::string&)> onTimeout_;
  std::shared_ptr<QLTimer> negotiationTimer_;
  HVXOTRTestBlock otrTestBlock_;
};

}  // namespace hvx::tunneldelivery
