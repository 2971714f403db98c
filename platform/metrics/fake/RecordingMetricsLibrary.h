#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/metrics/MetricsLibrary.h"
#include "platform/metrics/fake/RecordedMetric.h"

namespace platform {

// The metrics library for tests: it is its own connection, keeps a copy of every submission in
// order, and can be told to lack its connection class or a record class, to give no container for
// an identifier, or to refuse submissions. Every call is safe from any thread.
class RecordingMetricsLibrary : public MetricsLibrary,
                                public QMTServerConnection,
                                public std::enable_shared_from_this<RecordingMetricsLibrary> {
 public:
  struct ConnectionRequest {
    uint32_t componentId = 0;
    bool blockOnConfiguration = false;
    friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;
  };

  // ---- what the test arranges ----
  void setHasConnectionClass(bool present);
  void removeRecordClass(const std::string& className);
  void refuseContainersForIdentifier(uint32_t metricId);
  void setSubmitResult(bool accepted);

  // ---- what the test reads ----
  std::vector<ConnectionRequest> connectionRequests() const;
  std::vector<uint32_t> containerRequests() const;  // every identifier asked for, in order
  std::vector<RecordedMetric> submitted() const;     // every submission, refused ones included
  void clear();                                      // forgets requests and submissions

  // ---- MetricsLibrary ----
  std::shared_ptr<QMTServerConnection> connectionWithComponentIdAndBlockOnConfiguration(
      uint32_t componentId, bool blockOnConfiguration) override;
  std::shared_ptr<QMTMetric> newMetricOfClass(std::string_view className) override;

  // ---- QMTServerConnection ----
  std::shared_ptr<QMTMetricContainer> newMetricContainerWithIdentifier(uint32_t metricId) override;
  bool submitMetric(const std::shared_ptr<QMTMetricContainer>& container) override;

 private:
  mutable std::mutex mutex_;
  bool hasConnectionClass_ = true;
  bool submitResult_ = true;
  std::set<std::string, std::less<>> missingClasses_;
  std::set<uint32_t> refusedIdentifiers_;
  std::vector<ConnectionRequest> connectionRequests_;
  std::vector<uint32_t> containerRequests_;
  std::vector<RecordedMetric> submitted_;
};

}  // namespace platform
