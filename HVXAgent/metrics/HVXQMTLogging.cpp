/*
 * Carries metrics from the callers' threads to the metrics service over one serial background
 * queue. A report is captured as a definition and a builder function; the queue later makes the
 * container and record, lets the builder fill the record, and submits both. The radio-manager feed
 * bypasses that queue and the connection.
 */
#include "HVXAgent/metrics/HVXQMTLogging.h"

#include "platform/log/QLLog.h"
#include "platform/metrics/HVXRQMExchange.h"

namespace hvx::metrics {

namespace {

constexpr hvx::LogHandle kQMTLog = OSLogHandleForHVXCategory("HVXQMTLogging");

std::shared_ptr<QMTServerConnection> connect(const std::shared_ptr<platform::MetricsLibrary>& library) {
  if (!library) return nullptr;
  return library->connectionWithComponentIdAndBlockOnConfiguration(kQMTComponentId, true);
}

}  // namespace

std::shared_ptr<HVXQMTLogging> HVXQMTLogging::create(std::shared_ptr<platform::MetricsLibrary> library,
                                                     InternalInstallQuery isInternalInstall) {
  return std::shared_ptr<HVXQMTLogging>(new HVXQMTLogging(std::move(library), std::move(isInternalInstall)));
}

// Members initialise in declaration order, so connection_ reads the library_ member, already set;
// the parameter has been moved from by then.
HVXQMTLogging::HVXQMTLogging(std::shared_ptr<platform::MetricsLibrary> library,
                             InternalInstallQuery isInternalInstall)
    : library_(std::move(library)),
      connection_(connect(library_)),
      isInternalInstall_(std::move(isInternalInstall)),
      queue_(platform::Queue::serial(kQueueName, platform::QualityOfService::Background)) {}

// The emptiness test comes first because calling an empty std::function throws.
bool HVXQMTLogging::isInternalInstall() const { return isInternalInstall_ && isInternalInstall_(); }

// The builder runs after this returns, so it must own what it reads; a reference to a caller's
// argument could dangle.
void HVXQMTLogging::reportMetric(const QMTMetricDefinition& metric, Family family, RecordBuilder build) {
  if (!queue_ || !shouldSubmit()) return;
  queue_.async([weakSelf = weak_from_this(), metric, family, build = std::move(build)] {
    // The locked pointer keeps the object alive until the submission ends.
    if (std::shared_ptr<HVXQMTLogging> self = weakSelf.lock()) self->buildAndSubmit(metric, family, build);
  });
}

void HVXQMTLogging::reportSessionGUIDMetric(const QMTMetricDefinition& metric, const std::string& guid) {
  reportMetric(metric, Family::Session, [guid](QMTMetric& record) {
    record.setField("guid", guid);
    return true;
  });
}

// Any step that yields nothing ends the work before submission. A container implies a connection,
// which exists only with a library, so library_ is not null when used here.
void HVXQMTLogging::buildAndSubmit(const QMTMetricDefinition& metric, Family family, const RecordBuilder& build) {
  std::shared_ptr<QMTMetricContainer> container = _metricContainerForMetricType(metric.metricId);
  if (!container) return;
  std::shared_ptr<QMTMetric> record = library_->newMetricOfClass(metric.recordClass);
  if (!record) return;
  // A false answer discards the container and the partly filled record unsent.
  if (!build(*record)) return;
  if (family == Family::Session) {
    _submitHVXSessionQMTMetricWithContainer(record, container);
  } else {
    _submitQMTMetricWithContainer(record, container);
  }
}

std::shared_ptr<QMTMetricContainer> HVXQMTLogging::_metricContainerForMetricType(uint32_t metricType) {
  if (!connection_) return nullptr;
  return connection_->newMetricContainerWithIdentifier(metricType);
}

void HVXQMTLogging::_submitQMTMetricWithContainer(const std::shared_ptr<QMTMetric>& metric,
                                                  const std::shared_ptr<QMTMetricContainer>& container) {
  if (!metric || !container || !connection_) return;
  container->setMetric(metric);
  const bool succeeded = connection_->submitMetric(container);
  QLLog(kQMTLog, "Submitted metric: 0x%x succeeded? %@", container->metricId(), succeeded);
}

// Session metrics take the same path as the others; the family changes nothing else.
void HVXQMTLogging::_submitHVXSessionQMTMetricWithContainer(const std::shared_ptr<QMTMetric>& metric,
                                                            const std::shared_ptr<QMTMetricContainer>& container) {
  _submitQMTMetricWithContainer(metric, container);
}

// Runs synchronously on the caller's thread, so it works without a connection; with no shared
// exchange the record is dropped.
void HVXQMTLogging::feedRadioManager(const HVXRQMMetricContainer& metric) {
  if (std::shared_ptr<HVXRQMExchange> exchange = HVXRQMExchange::sharedInstance()) exchange->submitMetric(metric);
}

}  // namespace hvx::metrics
