#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/instances/SharedInstance.h"
#include "platform/metrics/HVXRQMMetricContainer.h"

// The foundation library's radio-manager exchange: it takes the daemon's traffic figures for the
// default paired device and gives them to the radio manager, which weighs links by them.
// The instance comes from the instance table (hvx::Instances): halvixd installs
// platform::LoggingRQMExchange, tests platform::RecordingRQMExchange.
class HVXRQMExchange : public hvx::SharedInstance<HVXRQMExchange> {
 public:
  virtual ~HVXRQMExchange() = default;

  // Takes the record before returning (the caller may change or drop its copy afterwards).
  // Nothing is answered and nothing fails. Any thread; runs on the caller's thread.
  virtual void submitMetric(const HVXRQMMetricContainer& metric) = 0;

  // The radio manager's link types: 0 cellular, 1 infrastructure Wi-Fi, 2 other, 3 companion link.
  using RecommendationBlock = std::function<void(uint64_t recommendedRQMLinkType)>;
  // Asks for link recommendations of `recommendationType`; each arrives through `block`, on a
  // thread of the exchange's, until unsubscribed (a new subscription replaces the old one). The
  // defaults never recommend. Any thread.
  virtual void subscribeForRecommendationRecommendationTypeBlock(uint64_t /*recommendationType*/,
                                                                 RecommendationBlock /*block*/) {}
  virtual void unsubscribeForRecommendation() {}
  // The default paired device's link is now of this radio-manager type. Any thread.
  virtual void handleActiveLinkChange(uint64_t /*rqmLinkType*/) {}
};
