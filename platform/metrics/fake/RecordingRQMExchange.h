#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/metrics/HVXRQMExchange.h"

namespace platform {

// The radio-manager exchange for tests: keeps every record in the order handed over. Any thread.
class RecordingRQMExchange : public HVXRQMExchange {
 public:
  void submitMetric(const HVXRQMMetricContainer& metric) override;

  std::vector<HVXRQMMetricContainer> submitted() const;
  void clear();

  // Records subscriptions and active-link changes; recommend() hands a type to the subscriber.
  void subscribeForRecommendationRecommendationTypeBlock(uint64_t recommendationType,
                                                         RecommendationBlock block) override;
  void unsubscribeForRecommendation() override;
  void handleActiveLinkChange(uint64_t rqmLinkType) override;
  // True when a subscriber got it.
  bool recommend(uint64_t rqmLinkType);
  std::optional<uint64_t> subscribedRecommendationType() const;
  size_t subscribeCount() const;
  size_t unsubscribeCount() const;
  std::vector<uint64_t> activeLinkChanges() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HVXRQMMetricContainer> submitted_;
  std::optional<uint64_t> subscribedType_;
  RecommendationBlock recommendationBlock_;
  size_t subscribeCount_ = 0;
  size_t unsubscribeCount_ = 0;
  std::vector<uint64_t> activeLinkChanges_;
};

}  // namespace platform
