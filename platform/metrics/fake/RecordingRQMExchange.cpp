#include "platform/metrics/fake/RecordingRQMExchange.h"

#include <utility>

namespace platform {

void RecordingRQMExchange::submitMetric(const HVXRQMMetricContainer& metric) {
  std::lock_guard lock(mutex_);
  submitted_.push_back(metric);
}

std::vector<HVXRQMMetricContainer> RecordingRQMExchange::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

void RecordingRQMExchange::clear() {
  std::lock_guard lock(mutex_);
  submitted_.clear();
}

void RecordingRQMExchange::subscribeForRecommendationRecommendationTypeBlock(uint64_t recommendationType,
                                                                             RecommendationBlock block) {
  std::lock_guard lock(mutex_);
  subscribedType_ = recommendationType;
  recommendationBlock_ = std::move(block);
  ++subscribeCount_;
}

void RecordingRQMExchange::unsubscribeForRecommendation() {
  std::lock_guard lock(mutex_);
  subscribedType_.reset();
  recommendationBlock_ = nullptr;
  ++unsubscribeCount_;
}

void RecordingRQMExchange::handleActiveLinkChange(uint64_t rqmLinkType) {
  std::lock_guard lock(mutex_);
  activeLinkChanges_.push_back(rqmLinkType);
}

bool RecordingRQMExchange::recommend(uint64_t rqmLinkType) {
  RecommendationBlock block;
  {
    std::lock_guard lock(mutex_);
    block = recommendationBlock_;
  }
  if (!block) return false;
  block(rqmLinkType);
  return true;
}

std::optional<uint64_t> RecordingRQMExchange::subscribedRecommendationType() const {
  std::lock_guard lock(mutex_);
  return subscribedType_;
}

size_t RecordingRQMExchange::subscribeCount() const {
  std::lock_guard lock(mutex_);
  return subscribeCount_;
}

size_t RecordingRQMExchange::unsubscribeCount() const {
  std::lock_guard lock(mutex_);
  return unsubscribeCount_;
}

std::vector<uint64_t> RecordingRQMExchange::activeLinkChanges() const {
  std::lock_guard lock(mutex_);
  return activeLinkChanges_;
}

}  // namespace platform
