#pragma once

#include <functional>
#include <memory>

#include "HVXAgent/metrics/QMTMetricDefinition.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/metrics/HVXRQMMetricContainer.h"
#include "platform/metrics/MetricsLibrary.h"
#include "platform/runtime/Queue.h"

namespace hvx::metrics {

// The metrics object of the daemon (see the api header for what each operation reports). It holds
// the connection to the metrics service and the metrics queue; both are set at creation and never
// change, so the object takes no locks. Work items hold it weakly: metrics still queued when it is
// destroyed are dropped.
class HVXQMTLogging final : public ::HVXQMTLogging, public std::enable_shared_from_this<HVXQMTLogging> {
 public:
  // Answers whether the device runs an internal build; called on the callers' threads.
  using InternalInstallQuery = std::function<bool()>;

  static constexpr const char* kQueueName = "com.vexlo.HVX.QMTLogging";

  // Connects to the library's metrics service as component 39, waiting for its configuration,
  // and makes the metrics queue. Without a library, or with one lacking the connection class,
  // the object has no connection and drops every metric (the radio-manager feed still runs).
  // Without a query the device counts as a customer build. Never null. Any thread; blocks for as
  // long as the connection waits for its configuration.
  static std::shared_ptr<HVXQMTLogging> create(std::shared_ptr<platform::MetricsLibrary> library,
                                               InternalInstallQuery isInternalInstall = {});

  const platform::Queue& queue() const { return queue_; }
  bool hasConnection() const { return connection_ != nullptr; }

  bool shouldSubmit() const override { return true; }

  void messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
      uint64_t priority) override;
  void messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
      uint64_t deliveryError, uint64_t RTT, uint64_t priority) override;
  void messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(const std::string& service,
                                                                             bool isFromDefaultPairedDevice,
                                                                             uint64_t messageSize,
                                                                             uint64_t linkType) override;
  void clientProcessReceivedMessageMessageSizeDeltaTimePriority(const std::string& service, uint64_t messageSize,
                                                                uint64_t deltaTime, uint64_t priority) override;
  void socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(const std::string& service,
                                                                         bool isToDefaultPairedDevice,
                                                                         uint64_t openError,
                                                                         uint64_t socketError) override;
  void socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t closeError, uint64_t socketError,
      uint64_t bytesSent, uint64_t packetsSent, uint64_t bytesReceived, uint64_t packetsReceived) override;
  void wifiSetupAttemptTypeDurationResultClient(uint64_t type, uint64_t duration, uint64_t result,
                                                const std::optional<std::string>& client) override;
  void OTRSessionNegotiationPriorityDurationResult(const std::string& service, uint64_t priority,
                                                   uint64_t duration, uint32_t result) override;
  void RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(uint32_t recommendedLinkType,
                                                                     uint32_t primaryLinkType, uint32_t fluxarState,
                                                                     uint32_t infraWiFiState) override;
  void HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(uint64_t duration, uint32_t result,
                                                                        uint32_t hasRecipientAccepted,
                                                                        uint32_t payloadSize,
                                                                        const std::string& topic,
                                                                        const std::string& service) override;
  void HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
      const hvx::Value& eventType, const hvx::Value& eventSubType, const hvx::Value& duration,
      const hvx::Value& resultCode, const hvx::Value& transportType, const hvx::Value& interfaceType,
      const hvx::Value& skeEnabled, const hvx::Value& isInitiator, const hvx::Value& protocolVersion,
      const hvx::Value& retryCount, const std::optional<std::string>& serviceName,
      const std::optional<std::string>& subServiceName) override;

  void sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(const std::string& guid,
                                                                           const hvx::Value& protocolVersionNumber,
                                                                           const std::string& serviceName,
                                                                           int64_t clientType) override;
  void sessionInvitationSentWithQMTGUIDNumberOfRecipients(const std::string& guid,
                                                          const hvx::Value& numberOfRecipients) override;
  void sessionInvitationReceivedWithQMTGUID(const std::string& guid) override;
  void sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(const std::string& guid,
                                                                            const hvx::Value& numberOfRecipients,
                                                                            uint32_t remoteSessionEndReason) override;
  void sessionCancelReceivedWithQMTGUID(const std::string& guid) override;
  void sessionDeclineSentWithQMTGUID(const std::string& guid) override;
  void sessionDeclineReceivedWithQMTGUID(const std::string& guid) override;
  void sessionAcceptSentWithQMTGUID(const std::string& guid) override;
  void sessionAcceptReceivedWithQMTGUID(const std::string& guid) override;
  void sessionConnectedWithQMTGUID(const std::string& guid) override;
  void sessionReinitiateRequestedWithQMTGUID(const std::string& guid) override;
  void sessionReinitiateStartedWithQMTGUID(const std::string& guid) override;
  void sessionReinitiateConnectedWithQMTGUID(const std::string& guid) override;
  void sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
      const std::string& guid, const hvx::Value& protocolVersionNumber, const std::string& serviceName,
      int64_t clientType, bool isTXEnabled, bool isUsingTXDirectly, bool isInitiator, bool isLegacySessionType,
      bool isWithDefaultPairedDevice, int64_t transportType, int64_t linkProtocol, uint32_t endedReason,
      const hvx::Value& durationOfSession, const hvx::Value& durationToConnect, bool isNetworkEnabled,
      bool isNetworkActive, bool isNetworkReachable, bool isWifiInterfaceDisallowed,
      bool isCellularInterfaceDisallowed) override;
  void sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
      const std::string& guid, uint32_t endedReason, uint32_t genericError, uint32_t ludrixError,
      uint32_t conferenceMiscError, const hvx::Value& callDuration, bool isNetworkEnabled, bool isNetworkActive,
      bool isNetworkReachable, uint32_t networkCheckResult, const hvx::Value& dataRate, const hvx::Value& ldxError,
      const hvx::Value& connectDuration, uint32_t remoteNetworkConnection, uint32_t localNetworkConnection,
      uint32_t connectionType, bool usesRelay, const hvx::Value& currentNATType, const hvx::Value& remoteNATType,
      const hvx::Value& relayConnectDuration, bool isInitiator, const hvx::Value& linkQuality,
      const hvx::Value& ldxReturnCode) override;

 private:
  // Sets a record's fields in order; false drops the metric.
  using RecordBuilder = std::function<bool(QMTMetric& record)>;
  enum class Family { Delivery, Session };

  HVXQMTLogging(std::shared_ptr<platform::MetricsLibrary> library, InternalInstallQuery isInternalInstall);

  bool isInternalInstall() const;

  // Caller's thread: queues one work item that builds the record of `metric` with `build` and
  // submits it. Returns at once.
  void reportMetric(const QMTMetricDefinition& metric, Family family, RecordBuilder build);
  // A session metric whose record carries only `guid`.
  void reportSessionGUIDMetric(const QMTMetricDefinition& metric, const std::string& guid);

  // Metrics queue: container, record, fields, submission.
  void buildAndSubmit(const QMTMetricDefinition& metric, Family family, const RecordBuilder& build);
  // Metrics queue: a new container from the connection, or null (no connection, or none given).
  std::shared_ptr<QMTMetricContainer> _metricContainerForMetricType(uint32_t metricType);
  // Metrics queue: sets the record into the container, submits it and logs the outcome; does
  // nothing unless both exist.
  void _submitQMTMetricWithContainer(const std::shared_ptr<QMTMetric>& metric,
                                     const std::shared_ptr<QMTMetricContainer>& container);
  void _submitHVXSessionQMTMetricWithContainer(const std::shared_ptr<QMTMetric>& metric,
                                               const std::shared_ptr<QMTMetricContainer>& container);

  // Caller's thread: hands the record to the radio-manager exchange, if there is one.
  static void feedRadioManager(const HVXRQMMetricContainer& metric);

  const std::shared_ptr<platform::MetricsLibrary> library_;
  const std::shared_ptr<QMTServerConnection> connection_;
  const InternalInstallQuery isInternalInstall_;
  const platform::Queue queue_;
};

}  // namespace hvx::metrics
