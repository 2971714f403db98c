#pragma once

#include <map>
#include <string>

#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "HVXAgent/links/api/HVXServiceStatistics.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::links {

// The statistics keys of one delivery queue.
inline constexpr const char* kHVXLocalDeliveryQueueStatMessageCountKey = "localDeliveryQueueStatMessageCount";
inline constexpr const char* kHVXLocalDeliveryQueueStatBytesKey = "localDeliveryQueueStatBytes";
inline constexpr const char* kHVXLocalDeliveryQueueStatDeliveredMessageCountKey =
    "localDeliveryQueueStatDeliveredMessageCount";
inline constexpr const char* kHVXLocalDeliveryQueueStatDeliveredBytesKey = "localDeliveryQueueStatDeliveredBytes";
inline constexpr const char* kHVXLocalDeliveryQueueStatsLastDeliveredTimeKey = "localDeliveryQueueStatsLastDeliveredTime";

// The tabs that pad `name` to the report's name column: (55 - length) / 8 when 55 - length > 7.
std::string HVXLinkManagerReportPadding(const std::string& name);

// The report's lines for the delivery queues (name → statistics under the keys above), with each
// queue's seconds since its last delivery unless `now` or that time is 0, and their total.
std::string HVXLinkManagerDeliveryQueueReport(const hvx::ValueDictionary& queues, double now);

// The report's delivery section: the local time of `wallDate` (seconds since 2001, to the
// microsecond, with the time zone's abbreviation) and whether the controller's peer is present,
// its five queue texts (ages against `monotonicNow`, none for the messages being sent) and the
// incoming messages not claimed yet. Each part is also logged under "LinkReport". A missing
// controller reads as one with no peer.
std::string HVXLinkManagerDeliverySectionReport(const HVXLinkDeliveryDelegate* controller, double monotonicNow,
                                                double wallDate);

// Per-service usage since the previous report and in total. Keeps the counters of the previous
// call; a service missing now is printed with its previous counters and zero deltas.
class HVXLinkManagerServiceUsageReporter {
 public:
  std::string report(const std::map<std::string, HVXServiceStatistics>& current);

 private:
  std::map<std::string, HVXServiceStatistics> previous_;
};

}  // namespace hvx::links
