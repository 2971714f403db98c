#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "platform/runtime/Timer.h"
#include "platform/value/Value.h"

namespace hvx::delivery {

// The daily traffic budgets: every note is counted under the service (and, with a service
// type, under "global-<type>"), then compared with the budgets the server puts in the messaging
// bag (docs/formats.md, "Traffic budgets"). The counts live in memory only. Two repeating timers
// on the main queue, started at creation, dump the counts every hour and dump and clear them
// every 24 hours; destroying the monitor stops them and drops the counts.
class HVXTrafficMonitor final : public ::HVXTrafficMonitor, public std::enable_shared_from_this<HVXTrafficMonitor> {
 public:
  // The value under a budget key; absent when there is none. Called under the monitor's lock,
  // on the caller's thread.
  using BudgetSource = std::function<std::optional<hvx::Value>(const std::string& key)>;

  static constexpr double kHourlyDumpSeconds = 3600;
  static constexpr double kDailyResetSeconds = 86400;

  // Budgets from the messaging bag (bag type 1) of the process.
  static BudgetSource messagingBagBudgets();

  // A monitor with empty counters and both timers running. Any thread.
  static std::shared_ptr<HVXTrafficMonitor> create(BudgetSource budgets = messagingBagBudgets());

  ~HVXTrafficMonitor() override;
  HVXTrafficMonitor(const HVXTrafficMonitor&) = delete;
  HVXTrafficMonitor& operator=(const HVXTrafficMonitor&) = delete;

  bool noteOutgoingMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t serviceType,
                                                          const std::string& requestor) override;
  bool noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t serviceType,
                                                                  const std::string& requestor) override;
  bool noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string& service, uint32_t serviceType,
                                                                const std::string& requestor) override;
  bool noteQueryForServiceRequestor(const std::string& service, const std::string& requestor) override;
  bool noteQueryRequestForServiceRequestor(const std::string& service, const std::string& requestor) override;
  void noteIncomingMessageForService(const std::string& service) override;
  void noteIncomingLocalMessageForService(const std::string& service) override;
  void logState() override;

  // The count of `actionType` under `key` (a service name or "global-<type>"); 0 when none.
  // Any thread.
  uint64_t countForKeyActionType(const std::string& key, const std::string& actionType) const;

  // The counting and the budget check behind every note. Any thread.
  bool _noteActionTypeForServiceServiceTypeRequestor(const std::string& actionType, const std::string& service,
                                                     uint32_t serviceType, const std::string& requestor);

 private:
  // Counts by key (service name or "global-<type>"), then by action type.
  using Traffic = std::map<std::string, std::map<std::string, uint64_t>, std::less<>>;

  explicit HVXTrafficMonitor(BudgetSource budgets);

  void _setHourlyTimer();
  void _setDailyTimer();
  void _hourlyTimer();
  void _dailyTimer();

  std::optional<uint64_t> budgetForKey(const std::string& key) const;
  bool peerMessageWithinBudget(bool fallback, const std::string& service, uint32_t serviceType,
                               uint64_t serviceCount, std::optional<uint64_t> globalCount) const;
  bool serviceWithinBudget(const std::string& key, uint64_t serviceCount) const;

  const BudgetSource budgets_;
  mutable std::recursive_mutex lock_;
  std::optional<Traffic> traffic_;  // absent until the first note and after each reset
  std::shared_ptr<platform::Timer> hourlyTimer_;
  std::shared_ptr<platform::Timer> dailyTimer_;
};

}  // namespace hvx::delivery
