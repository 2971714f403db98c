#pragma once

#include <cstdint>
#include <memory>

#include "platform/metrics/QMTMetric.h"

// What the metrics connection submits: the metric identifier it was made for and the record
// set into it. A container comes from QMTServerConnection::newMetricContainerWithIdentifier.
class QMTMetricContainer {
 public:
  explicit QMTMetricContainer(uint32_t metricId) : metricId_(metricId) {}

  uint32_t metricId() const { return metricId_; }

  // The record; null until set. Not thread-safe: set on one queue, then submitted.
  const std::shared_ptr<QMTMetric>& metric() const { return metric_; }
  void setMetric(std::shared_ptr<QMTMetric> metric) { metric_ = std::move(metric); }

 private:
  uint32_t metricId_;
  std::shared_ptr<QMTMetric> metric_;
};
