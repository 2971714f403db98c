#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"

// The daemon's diagnostics metrics. Each operation reports one metric: it captures its arguments
// on the caller's thread, returns at once and builds and submits the record later on the metrics
// queue ("com.vexlo.HVX.QMTLogging", serial, background), so metrics from one thread reach the
// metrics service in call order. Reporting never fails towards the caller: there is no result,
// and a metric that cannot be built or submitted is dropped. Every operation may be called from
// any thread or queue.
//
// Four paired-device operations also hand a record to the radio-manager exchange
// (HVXRQMExchange) on the caller's thread before they return, whether or not the metric itself is
// reported; they say so below.
//
// Number objects (hvx::Value) are read as numbers: an integer, a double or a boolean (0 or 1).
// A null value, or one of another kind, is a missing number: the relay-event metric leaves its
// field out, the session metrics read it as zero.
class HVXQMTLogging : public hvx::SharedInstance<HVXQMTLogging> {
 public:
  virtual ~HVXQMTLogging() = default;

  // True: the one switch asked before any metric is queued.
  virtual bool shouldSubmit() const = 0;

  // ---- paired-device, link and relay metrics ----

  // 0x270004. Also feeds the radio-manager exchange (messageSentSize) when isToDefaultPairedDevice.
  virtual void messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
      uint64_t priority) = 0;

  // 0x270005. Also feeds the exchange (messageDelivered...) when isToDefaultPairedDevice.
  virtual void messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
      uint64_t deliveryError, uint64_t RTT, uint64_t priority) = 0;

  // 0x270006. Also feeds the exchange (messageReceivedSize) when isFromDefaultPairedDevice.
  virtual void messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(
      const std::string& service, bool isFromDefaultPairedDevice, uint64_t messageSize, uint64_t linkType) = 0;

  // 0x278001.
  virtual void clientProcessReceivedMessageMessageSizeDeltaTimePriority(const std::string& service,
                                                                        uint64_t messageSize, uint64_t deltaTime,
                                                                        uint64_t priority) = 0;

  // 0x270007.
  virtual void socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(const std::string& service,
                                                                                 bool isToDefaultPairedDevice,
                                                                                 uint64_t openError,
                                                                                 uint64_t socketError) = 0;

  // 0x270008. Also feeds the exchange (the four stream counters) when isToDefaultPairedDevice.
  virtual void socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
      const std::string& service, bool isToDefaultPairedDevice, uint64_t closeError, uint64_t socketError,
      uint64_t bytesSent, uint64_t packetsSent, uint64_t bytesReceived, uint64_t packetsReceived) = 0;

  // 0x278005. Without a client the record has no client field.
  virtual void wifiSetupAttemptTypeDurationResultClient(uint64_t type, uint64_t duration, uint64_t result,
                                                        const std::optional<std::string>& client) = 0;

  // 0x278006.
  virtual void OTRSessionNegotiationPriorityDurationResult(const std::string& service, uint64_t priority,
                                                           uint64_t duration, uint32_t result) = 0;

  // 0x278008.
  virtual void RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(uint32_t recommendedLinkType,
                                                                             uint32_t primaryLinkType,
                                                                             uint32_t fluxarState,
                                                                             uint32_t infraWiFiState) = 0;

  // 0x27000a. `duration` first, as the record has it.
  virtual void HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(
      uint64_t duration, uint32_t result, uint32_t hasRecipientAccepted, uint32_t payloadSize,
      const std::string& topic, const std::string& service) = 0;

  // 0x15000d, sampled on the caller's thread by GMT day and time (docs/formats.md, "Diagnostics
  // metrics"); dropped without an eventType. Every argument may be missing.
  virtual void HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
      const hvx::Value& eventType, const hvx::Value& eventSubType, const hvx::Value& duration,
      const hvx::Value& resultCode, const hvx::Value& transportType, const hvx::Value& interfaceType,
      const hvx::Value& skeEnabled, const hvx::Value& isInitiator, const hvx::Value& protocolVersion,
      const hvx::Value& retryCount, const std::optional<std::string>& serviceName,
      const std::optional<std::string>& subServiceName) = 0;

  // ---- real-time session metrics; every record carries the session's metrics `guid` ----

  // 0x27000b.
  virtual void sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(
      const std::string& guid, const hvx::Value& protocolVersionNumber, const std::string& serviceName,
      int64_t clientType) = 0;
  // 0x27000c.
  virtual void sessionInvitationSentWithQMTGUIDNumberOfRecipients(const std::string& guid,
                                                                  const hvx::Value& numberOfRecipients) = 0;
  // 0x27000d.
  virtual void sessionInvitationReceivedWithQMTGUID(const std::string& guid) = 0;
  // 0x27000e.
  virtual void sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(
      const std::string& guid, const hvx::Value& numberOfRecipients, uint32_t remoteSessionEndReason) = 0;
  // 0x27000f, 0x270017, 0x270018, 0x270010, 0x270011, 0x270012, 0x270013, 0x270014, 0x270015.
  virtual void sessionCancelReceivedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionDeclineSentWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionDeclineReceivedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionAcceptSentWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionAcceptReceivedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionConnectedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionReinitiateRequestedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionReinitiateStartedWithQMTGUID(const std::string& guid) = 0;
  virtual void sessionReinitiateConnectedWithQMTGUID(const std::string& guid) = 0;

  // 0x270016. The two durations are seconds, reported as whole milliseconds.
  virtual void sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
      const std::string& guid, const hvx::Value& protocolVersionNumber, const std::string& serviceName,
      int64_t clientType, bool isTXEnabled, bool isUsingTXDirectly, bool isInitiator, bool isLegacySessionType,
      bool isWithDefaultPairedDevice, int64_t transportType, int64_t linkProtocol, uint32_t endedReason,
      const hvx::Value& durationOfSession, const hvx::Value& durationToConnect, bool isNetworkEnabled,
      bool isNetworkActive, bool isNetworkReachable, bool isWifiInterfaceDisallowed,
      bool isCellularInterfaceDisallowed) = 0;

  // 0x278007. callDuration is seconds, reported rounded up to ten.
  virtual void sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
      const std::string& guid, uint32_t endedReason, uint32_t genericError, uint32_t ludrixError,
      uint32_t conferenceMiscError, const hvx::Value& callDuration, bool isNetworkEnabled, bool isNetworkActive,
      bool isNetworkReachable, uint32_t networkCheckResult, const hvx::Value& dataRate, const hvx::Value& ldxError,
      const hvx::Value& connectDuration, uint32_t remoteNetworkConnection, uint32_t localNetworkConnection,
      uint32_t connectionType, bool usesRelay, const hvx::Value& currentNATType, const hvx::Value& remoteNATType,
      const hvx::Value& relayConnectDuration, bool isInitiator, const hvx::Value& linkQuality,
      const hvx::Value& ldxReturnCode) = 0;
};
