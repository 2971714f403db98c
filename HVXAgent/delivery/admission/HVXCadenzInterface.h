#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/admission/AdmissionCache.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/links/api/HVXServiceStatistics.h"
#include "platform/cadenz/CoreCadenz.h"
#include "platform/runtime/Timer.h"

namespace hvx::delivery {

// Send admission through the usage-budget service. One session (client 6) and one attribute tied
// to the low and high rate-limit budgets; grants that carry a validity are cached per identifier
// list and priority; a metering pass on the main queue at creation and every 600 s reports the
// packets sent to the paired device against the low budget; resource events reach the delegate
// on the main queue, revocations empty the cache. Without the service (no component registered)
// every question that reaches it is allowed. The values are in docs/formats.md, "Usage budgets".
class HVXCadenzInterface final : public ::HVXCadenzInterface,
                                 public std::enable_shared_from_this<HVXCadenzInterface> {
 public:
  using Statistics = std::map<std::string, HVXServiceStatistics>;

  static constexpr int64_t kClientIdentifier = 6;
  static constexpr double kMeteringIntervalSeconds = 600;

  // Opens the session, ties the attribute to its budgets, starts metering and registers the
  // event handlers. Any thread (the daemon creates it on the main queue).
  // The service's session class is the one registered under "CZSession" of "CoreCadenz"
  // (none when none is); a device switch in progress is the installed HVXSwapletHelper's (none
  // installed: no switch); the paired device's statistics are the tunnel controller's.
  static std::shared_ptr<HVXCadenzInterface> create();
  ~HVXCadenzInterface() override;
  HVXCadenzInterface(const HVXCadenzInterface&) = delete;
  HVXCadenzInterface& operator=(const HVXCadenzInterface&) = delete;

  void checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::vector<std::string> values, int64_t priority, const std::string& logString,
      const platform::Queue& fromQueue, Completion completion) override;
  void forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
      std::vector<std::string> values, int64_t priority, const std::string& logString,
      const platform::Queue& fromQueue, Completion completion) override;
  void clearAdmissionCheckCache() override;
  bool initialSyncInProgress() const override;
  void setInitialSyncInProgress(bool inProgress) override;
  bool reunionSyncInProgress() const override;
  void setReunionSyncInProgress(bool inProgress) override;
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) override;

  // The cache, for inspection. Any thread.
  const AdmissionCache& admissionCache() const { return cache_; }

  // One metering pass (the timer's work). Main queue.
  void _sendMeteringUpdateToCadenz();
  // Passes a resource-availability change to the delegate unless a device switch runs. Main
  // queue.
  void _resourceAvailabilityChangedForIdentifiers(const std::vector<std::string>& identifiers);

 private:
  HVXCadenzInterface() = default;
  void setUp();
  void _startMeteringTimer();
  void _checkAvailabilityForValues(std::vector<std::string> values, int64_t priority, const std::string& logString,
                                   const platform::Queue& fromQueue, Completion completion);
  std::optional<CZDevice> _deviceToSendTo() const;

  std::shared_ptr<CZSession> session_;
  std::shared_ptr<CZAttribute> attribute_;
  AdmissionCache cache_;
  std::shared_ptr<platform::Timer> meteringTimer_;

  mutable std::mutex initialSyncInProgressLock_;
  bool initialSyncInProgress_ = false;
  mutable std::mutex reunionSyncInProgressLock_;
  bool reunionSyncInProgress_ = false;

  mutable std::mutex delegateLock_;
  std::weak_ptr<HVXCadenzInterfaceDelegate> delegate_;

  // The statistics of the last metering pass; main queue only.
  std::optional<Statistics> previousMetering_;
};

}  // namespace hvx::delivery
