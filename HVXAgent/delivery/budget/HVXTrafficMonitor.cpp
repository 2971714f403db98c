#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {

namespace {

constexpr hvx::LogHandle kTrafficLog = OSLogHandleForHVXCategory("Traffic");

constexpr std::string_view kOutgoingMessages = "outgoing-messages";
constexpr std::string_view kOutgoingFallbackMessages = "outgoing-fallback-messages";
constexpr std::string_view kOutgoingServerMessages = "outgoing-server-messages";
constexpr std::string_view kQueries = "queries";
constexpr std::string_view kQueryRequests = "query-requests";
constexpr std::string_view kIncomingMessages = "incoming-messages";
constexpr std::string_view kIncomingLocalMessages = "incoming-local-messages";
constexpr std::string_view kIncomingRequestor = "incoming";

std::string globalKey(uint32_t serviceType) { return "global-" + std::to_string(serviceType); }

// "peer<suffix>-message-budget-global-daily-<type>" and its per-service and default forms.
std::string peerGlobalBudgetKey(std::string_view suffix, uint32_t serviceType) {
  // With type 3 this gives "peer-message-budget-global-daily-3", or
  // "peer-fallback-message-budget-global-daily-3" when the suffix is "-fallback". The suffix
  // brings its own leading hyphen.
  return "peer" + std::string(suffix) + "-message-budget-global-daily-" + std::to_string(serviceType);
}
std::string peerServiceBudgetKey(std::string_view suffix, const std::string& service) {
  return "peer" + std::string(suffix) + "-message-budget-daily-" + service;
}
std::string peerDefaultBudgetKey(std::string_view suffix, uint32_t serviceType) {
  return "peer" + std::string(suffix) + "-message-budget-default-daily-" + std::to_string(serviceType);
}

// A budget is a number of at least 1 (a fraction counts by its whole part); anything else,
// a missing key included, leaves the action unlimited.
std::optional<uint64_t> budgetFromValue(const std::optional<hvx::Value>& value) {
  if (!value) return std::nullopt;
  if (std::optional<uint64_t> whole = value->uint64Value()) {
    // Zero acts like a missing key and does not block the action. In the peer check, a service
    // budget of 0 therefore hands over to the default of its type.
    return *whole >= 1 ? whole : std::nullopt;
  }
  if (value->int64Value()) return std::nullopt;  // negative
  if (std::optional<double> real = value->doubleValue()) {
    // The negated form matters: a comparison with NaN is false, so a plain "less than 1" test
    // would let NaN through to the cast below.
    if (!(*real >= 1)) return std::nullopt;  // below 1, or not a number
    // This is 2^64, the first value too large for the result type. Converting it or anything above
    // it would be undefined, so such budgets are capped at the maximum. A budget of 2.9 passes
    // both tests and becomes 2.
    if (*real >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(std::floor(*real));
  }
  return std::nullopt;
}

bool equalsIgnoringCase(const std::string& a, std::string_view b) { return hvx::asciiEqualIgnoringCase(a, b); }

}  // namespace

HVXTrafficMonitor::BudgetSource HVXTrafficMonitor::messagingBagBudgets() {
  return [](const std::string& key) -> std::optional<hvx::Value> {
    // The bag is fetched on each call and not captured, so the source holds no bag of its own.
    // Without a bag there is no budget, and the action is unlimited.
    std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
    return bag ? bag->objectForKey(key) : std::nullopt;
  };
}

std::shared_ptr<HVXTrafficMonitor> HVXTrafficMonitor::create(BudgetSource budgets) {
  // The constructor is private, so std::make_shared cannot reach it. The timers start only after
  // the shared pointer exists, because weak_from_this() is still empty inside the constructor and
  // the timer blocks would never find the monitor.
  std::shared_ptr<HVXTrafficMonitor> monitor(new HVXTrafficMonitor(std::move(budgets)));
  monitor->_setHourlyTimer();
  monitor->_setDailyTimer();
  return monitor;
}

HVXTrafficMonitor::HVXTrafficMonitor(BudgetSource budgets) : budgets_(std::move(budgets)) {}

HVXTrafficMonitor::~HVXTrafficMonitor() {
  if (hourlyTimer_) hourlyTimer_->invalidate();
  if (dailyTimer_) dailyTimer_->invalidate();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  traffic_.reset();
}

void HVXTrafficMonitor::_setHourlyTimer() {
  if (hourlyTimer_) hourlyTimer_->invalidate();
  // The monitor owns the timer, so a strong reference in the block would keep the monitor alive
  // and its destructor would never run. Locking the weak one also holds the monitor for the length
  // of a tick.
  std::weak_ptr<HVXTrafficMonitor> weakSelf = weak_from_this();
  hourlyTimer_ = platform::Timer::start(platform::Queue::main(), kHourlyDumpSeconds, kHourlyDumpSeconds, [weakSelf] {
    if (std::shared_ptr<HVXTrafficMonitor> self = weakSelf.lock()) self->_hourlyTimer();
  });
}

void HVXTrafficMonitor::_setDailyTimer() {
  if (dailyTimer_) dailyTimer_->invalidate();
  std::weak_ptr<HVXTrafficMonitor> weakSelf = weak_from_this();
  dailyTimer_ = platform::Timer::start(platform::Queue::main(), kDailyResetSeconds, kDailyResetSeconds, [weakSelf] {
    if (std::shared_ptr<HVXTrafficMonitor> self = weakSelf.lock()) self->_dailyTimer();
  });
}

void HVXTrafficMonitor::_hourlyTimer() { logState(); }

// The counts are dumped before they are dropped, since nothing else keeps them. The period is 24
// hours of timer time from creation, not a calendar day.
void HVXTrafficMonitor::_dailyTimer() {
  logState();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  QLLog(kTrafficLog, "*** Clearing traffic ***");
  traffic_.reset();
}

bool HVXTrafficMonitor::noteOutgoingMessageForServiceServiceTypeRequestor(const std::string& service,
                                                                          uint32_t serviceType,
                                                                          const std::string& requestor) {
  return _noteActionTypeForServiceServiceTypeRequestor(std::string(kOutgoingMessages), service, serviceType, requestor);
}

bool HVXTrafficMonitor::noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string& service,
                                                                                  uint32_t serviceType,
                                                                                  const std::string& requestor) {
  return _noteActionTypeForServiceServiceTypeRequestor(std::string(kOutgoingFallbackMessages), service, serviceType,
                                                       requestor);
}

bool HVXTrafficMonitor::noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string& service,
                                                                                uint32_t serviceType,
                                                                                const std::string& requestor) {
  return _noteActionTypeForServiceServiceTypeRequestor(std::string(kOutgoingServerMessages), service, serviceType,
                                                       requestor);
}

bool HVXTrafficMonitor::noteQueryForServiceRequestor(const std::string& service, const std::string& requestor) {
  return _noteActionTypeForServiceServiceTypeRequestor(std::string(kQueries), service, kNoServiceType, requestor);
}

bool HVXTrafficMonitor::noteQueryRequestForServiceRequestor(const std::string& service,
                                                            const std::string& requestor) {
  return _noteActionTypeForServiceServiceTypeRequestor(std::string(kQueryRequests), service, kNoServiceType, requestor);
}

void HVXTrafficMonitor::noteIncomingMessageForService(const std::string& service) {
  // Incoming traffic has no budget branch in the shared method, so the result is always true and
  // is ignored here.
  _noteActionTypeForServiceServiceTypeRequestor(std::string(kIncomingMessages), service, kNoServiceType,
                                                std::string(kIncomingRequestor));
}

void HVXTrafficMonitor::noteIncomingLocalMessageForService(const std::string& service) {
  _noteActionTypeForServiceServiceTypeRequestor(std::string(kIncomingLocalMessages), service, kNoServiceType,
                                                std::string(kIncomingRequestor));
}

uint64_t HVXTrafficMonitor::countForKeyActionType(const std::string& key, const std::string& actionType) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Absent counters, an unknown key and an action not yet noted all read as 0, and asking creates
  // no entry.
  if (!traffic_) return 0;
  auto counts = traffic_->find(key);
  if (counts == traffic_->end()) return 0;
  auto count = counts->second.find(actionType);
  return count == counts->second.end() ? 0 : count->second;
}

std::optional<uint64_t> HVXTrafficMonitor::budgetForKey(const std::string& key) const {
  // Calling an empty std::function would throw, so a monitor made without a source treats
  // everything as unlimited.
  return budgets_ ? budgetFromValue(budgets_(key)) : std::nullopt;
}

bool HVXTrafficMonitor::_noteActionTypeForServiceServiceTypeRequestor(const std::string& actionType,
                                                                      const std::string& service,
                                                                      uint32_t serviceType,
                                                                      const std::string& requestor) {
  if (actionType.empty() || service.empty()) return true;

  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!traffic_) traffic_.emplace();
  const uint64_t serviceCount = ++(*traffic_)[service][actionType];
  std::optional<uint64_t> globalCount;
  if (serviceType != kNoServiceType) {
    const std::string global = globalKey(serviceType);
    globalCount = ++(*traffic_)[global][global];
  }
  QLLogDebug(kTrafficLog,
        "  == Incrementing %@ for service: %@   Requestor: %@  (Count: %d, GlobalCountForAdhocType%u: %@)",
        actionType, service, requestor, serviceCount, serviceType, globalCount);

  if (equalsIgnoringCase(actionType, kOutgoingMessages) || equalsIgnoringCase(actionType, kOutgoingFallbackMessages)) {
    return peerMessageWithinBudget(equalsIgnoringCase(actionType, kOutgoingFallbackMessages), service, serviceType,
                                   serviceCount, globalCount);
  }
  if (equalsIgnoringCase(actionType, kOutgoingServerMessages)) {
    return serviceWithinBudget("server-message-budget-daily-" + service, serviceCount);
  }
  if (equalsIgnoringCase(actionType, kQueryRequests)) {
    return serviceWithinBudget("query-ui-budget-daily-" + service, serviceCount);
  }
  if (equalsIgnoringCase(actionType, kQueries)) {
    return serviceWithinBudget("query-budget-daily-" + service, serviceCount);
  }
  return true;
}

// Under the lock: the global budget of the service type first, then the service's own, then
// the default of its type.
bool HVXTrafficMonitor::peerMessageWithinBudget(bool fallback, const std::string& service, uint32_t serviceType,
                                                uint64_t serviceCount, std::optional<uint64_t> globalCount) const {
  const std::string_view suffix = fallback ? "-fallback" : "";
  if (globalCount) {
    if (std::optional<uint64_t> budget = budgetForKey(peerGlobalBudgetKey(suffix, serviceType))) {
      QLLog(kTrafficLog, "     Server daily global%@ budget is: %@   Current count is: %@", suffix, *budget,
            *globalCount);
      if (*globalCount > *budget) {
        QLLog(kTrafficLog, "     **** we are over budget");
        QLLog(kTrafficLog, "     **** We are over budget - Server daily global budget is: %@   Current count is: %@",
              *budget, *globalCount);
        return false;
      }
    }
  }
  if (std::optional<uint64_t> budget = budgetForKey(peerServiceBudgetKey(suffix, service))) {
    QLLog(kTrafficLog, "     Server daily%@ budget is: %@   Current count is: %@", suffix, *budget, serviceCount);
    if (serviceCount > *budget) {
      QLLog(kTrafficLog, "     **** We are over budget - Server service%@ budget is: %@   Current count is: %@", suffix,
            *budget, serviceCount);
      return false;
    }
    return true;
  }
  if (serviceType == kNoServiceType) {
    QLLogDebug(kTrafficLog, "     No budget specified");
    return true;
  }
  std::optional<uint64_t> budget = budgetForKey(peerDefaultBudgetKey(suffix, serviceType));
  if (!budget) {
    QLLogDebug(kTrafficLog, "     No budget specified");
    return true;
  }
  QLLog(kTrafficLog, "     Server daily%@ default budget is: %@   Current count is: %@", suffix, *budget, serviceCount);
  if (serviceCount > *budget) {
    QLLog(kTrafficLog, "     **** We are over budget - Server daily%@ default budget is: %@   Current count is: %@",
          suffix, *budget, serviceCount);
    return false;
  }
  return true;
}

bool HVXTrafficMonitor::serviceWithinBudget(const std::string& key, uint64_t serviceCount) const {
  std::optional<uint64_t> budget = budgetForKey(key);
  if (!budget) {
    QLLogDebug(kTrafficLog, "     No budget specified");
    return true;
  }
  QLLog(kTrafficLog, "     Server daily budget is: %@   Current count is: %@", *budget, serviceCount);
  if (serviceCount > *budget) {
    QLLog(kTrafficLog, "     **** we are over budget");
    return false;
  }
  return true;
}

void HVXTrafficMonitor::logState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  QLLog(kTrafficLog, "====== HVX Traffic Usage:");
  if (traffic_) {
    // The map is sorted, so the "global-<type>" entries appear among the service names and are
    // logged under the same "Service" label.
    for (const auto& [key, counts] : *traffic_) {
      QLLog(kTrafficLog, "   Service: %@", key);
      for (const auto& [actionType, count] : counts) QLLog(kTrafficLog, "     %@: %@", actionType, count);
      QLLog(kTrafficLog, "");
    }
  }
  QLLog(kTrafficLog, "====== Done");
}

}  // namespace hvx::delivery
