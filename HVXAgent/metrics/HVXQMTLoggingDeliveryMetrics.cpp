// The paired-device, client-socket, link and relay metrics of the metrics object.
#include <vector>

#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "HVXAgent/metrics/MetricConversions.h"
#include "HVXAgent/metrics/MetricNumber.h"
#include "HVXAgent/metrics/TrexaSampling.h"
#include "platform/runtime/Clock.h"

namespace hvx::metrics {

// Reports the event twice by separate routes: the full record goes to reportMetric, and for
// traffic to the default paired device the size alone also goes to feedRadioManager. The second
// step doesn't look at the outcome of the first, so the feed happens whatever the record's fate.
void HVXQMTLogging::messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(
    const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
    uint64_t priority) {
  // The lambda captures by copy, so it owns its own service string and holds no reference to the
  // caller's argument. Keep it that way in new metrics: a reference capture would tie the record
  // to the lifetime of the call.
  reportMetric(kMessageSentMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("isToDefaultPairedDevice", isToDefaultPairedDevice);
    record.setField("messageSize", messageSize);
    record.setField("linkType", linkType);
    record.setField("priority", priority);
    return true;
  });
  if (isToDefaultPairedDevice) {
    // One fresh container per event, with only the fields of this event assigned; service, link
    // type and priority stay in the record alone.
    HVXRQMMetricContainer feed;
    feed.messageSentSize = messageSize;
    feedRadioManager(feed);
  }
}

// Same two routes as for a sent message, but the feed carries the outcome too. deliveryError isn't
// tested here, so failed and successful deliveries are both recorded and fed, and a reader has to
// look at the error before using the RTT.
void HVXQMTLogging::messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
    const std::string& service, bool isToDefaultPairedDevice, uint64_t messageSize, uint64_t linkType,
    uint64_t deliveryError, uint64_t RTT, uint64_t priority) {
  reportMetric(kMessageDeliveredMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("isToDefaultPairedDevice", isToDefaultPairedDevice);
    record.setField("messageSize", messageSize);
    record.setField("linkType", linkType);
    record.setField("deliveryError", deliveryError);
    record.setField("RTT", RTT);
    record.setField("priority", priority);
    return true;
  });
  if (isToDefaultPairedDevice) {
    HVXRQMMetricContainer feed;
    feed.messageDeliveredSize = messageSize;
    feed.messageDeliveredDeliveryError = deliveryError;
    feed.messageDeliveredRTT = RTT;
    feedRadioManager(feed);
  }
}

// The flag here describes the sender, and its key is isFromDefaultPairedDevice rather than the
// isTo form used for sent and delivered messages. Only messages from that device reach the radio
// manager.
void HVXQMTLogging::messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType(
    const std::string& service, bool isFromDefaultPairedDevice, uint64_t messageSize, uint64_t linkType) {
  reportMetric(kMessageReceivedMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("isFromDefaultPairedDevice", isFromDefaultPairedDevice);
    record.setField("messageSize", messageSize);
    record.setField("linkType", linkType);
    return true;
  });
  if (isFromDefaultPairedDevice) {
    HVXRQMMetricContainer feed;
    feed.messageReceivedSize = messageSize;
    feedRadioManager(feed);
  }
}

// Takes no paired-device flag, so there is nothing to choose a feed by and the event goes into the
// record only.
void HVXQMTLogging::clientProcessReceivedMessageMessageSizeDeltaTimePriority(const std::string& service,
                                                                             uint64_t messageSize,
                                                                             uint64_t deltaTime, uint64_t priority) {
  reportMetric(kClientProcessReceivedMessageMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    // The size is stored under payloadSize, not messageSize as in the sent, delivered and received
    // records; renaming the key to match the parameter would change the reported field.
    record.setField("payloadSize", messageSize);
    record.setField("deltaTime", deltaTime);
    record.setField("priority", priority);
    return true;
  });
}

// The paired-device flag is only a field here. Opening a socket feeds nothing to the radio
// manager, since the byte and packet counts it takes for sockets arrive with the close event.
void HVXQMTLogging::socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(const std::string& service,
                                                                                      bool isToDefaultPairedDevice,
                                                                                      uint64_t openError,
                                                                                      uint64_t socketError) {
  reportMetric(kSocketOpenedMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("isToDefaultPairedDevice", isToDefaultPairedDevice);
    record.setField("openError", openError);
    record.setField("socketError", socketError);
    return true;
  });
}

// Carries the socket's counts in both directions. Six of the parameters are adjacent uint64_t
// values, so the compiler won't notice two swapped arguments; check the order at each call.
void HVXQMTLogging::
    socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
        const std::string& service, bool isToDefaultPairedDevice, uint64_t closeError, uint64_t socketError,
        uint64_t bytesSent, uint64_t packetsSent, uint64_t bytesReceived, uint64_t packetsReceived) {
  reportMetric(kSocketClosedMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("isToDefaultPairedDevice", isToDefaultPairedDevice);
    record.setField("closeError", closeError);
    record.setField("socketError", socketError);
    record.setField("bytesSent", bytesSent);
    record.setField("packetsSent", packetsSent);
    record.setField("bytesReceived", bytesReceived);
    record.setField("packetsReceived", packetsReceived);
    return true;
  });
  if (isToDefaultPairedDevice) {
    // The four counts are copied into the stream fields unchanged; the close and socket errors
    // stay in the record.
    HVXRQMMetricContainer feed;
    feed.streamBytesSent = bytesSent;
    feed.streamPacketsSent = packetsSent;
    feed.streamBytesReceived = bytesReceived;
    feed.streamPacketsReceived = packetsReceived;
    feedRadioManager(feed);
  }
}

void HVXQMTLogging::wifiSetupAttemptTypeDurationResultClient(uint64_t type, uint64_t duration, uint64_t result,
                                                             const std::optional<std::string>& client) {
  reportMetric(kWiFiSetupAttemptMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("type", type);
    record.setField("duration", duration);
    record.setField("result", result);
    // An absent client leaves the field out of the record, while a present but empty string is
    // still written, so the two cases stay distinct.
    if (client) record.setField("client", *client);
    return true;
  });
}

// Priority and duration are 64-bit but result is 32-bit, and each is handed to setField in its own
// width.
void HVXQMTLogging::OTRSessionNegotiationPriorityDurationResult(const std::string& service, uint64_t priority,
                                                                uint64_t duration, uint32_t result) {
  reportMetric(kOTRSessionNegotiationMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("service", service);
    record.setField("priority", priority);
    record.setField("duration", duration);
    record.setField("result", result);
    return true;
  });
}

// All four parameters are uint32_t, so a changed order would still compile; the field names below
// show which value belongs where.
void HVXQMTLogging::RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(uint32_t recommendedLinkType,
                                                                                  uint32_t primaryLinkType,
                                                                                  uint32_t fluxarState,
                                                                                  uint32_t infraWiFiState) {
  reportMetric(kRQMLinkRecommendationMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("recommendedLinkType", recommendedLinkType);
    record.setField("primaryLinkType", primaryLinkType);
    record.setField("fluxarState", fluxarState);
    record.setField("infraWiFiState", infraWiFiState);
    return true;
  });
}

// hasRecipientAccepted is a uint32_t, not a bool, and is recorded as the number given, without
// being reduced to 0 or 1.
void HVXQMTLogging::HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(
    uint64_t duration, uint32_t result, uint32_t hasRecipientAccepted, uint32_t payloadSize, const std::string& topic,
    const std::string& service) {
  reportMetric(kTXAllocationMetric, Family::Delivery, [=](QMTMetric& record) {
    record.setField("duration", duration);
    record.setField("result", result);
    record.setField("hasRecipientAccepted", hasRecipientAccepted);
    record.setField("payloadSize", payloadSize);
    record.setField("topic", topic);
    record.setField("service", service);
    return true;
  });
}

// Works in three steps: decide by sampling whether to report at all, turn the loosely typed values
// into MetricNumbers, then fill the record. Missing values are left out instead of being written
// as 0, except that a missing event type makes the whole record fail.
void HVXQMTLogging::
    HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
        const hvx::Value& eventType, const hvx::Value& eventSubType, const hvx::Value& duration,
        const hvx::Value& resultCode, const hvx::Value& transportType, const hvx::Value& interfaceType,
        const hvx::Value& skeEnabled, const hvx::Value& isInitiator, const hvx::Value& protocolVersion,
        const hvx::Value& retryCount, const std::optional<std::string>& serviceName,
        const std::optional<std::string>& subServiceName) {
  // Converted ahead of the other values because the sampling decision needs it; the same number is
  // reused as a field below.
  const MetricNumber initiator(isInitiator);
  // Read once, so the sampling decision and the rounding of the duration work from the same
  // answer.
  const bool internal = isInternalInstall();
  // Keeps three states apart: true, false and not given. boolValue() alone returns false for a
  // missing number, which would make an unknown role look like a responder.
  const std::optional<bool> initiatorFlag =
      initiator.isGiven() ? std::optional<bool>(initiator.boolValue()) : std::nullopt;
  if (!TrexaSampling::shouldReport(platform::Clock::now(), initiatorFlag, internal)) return;

  // The name points at a string literal, which lives as long as the program, so copies of this
  // struct can move into the lambda without owning the text.
  struct NamedNumber {
    const char* name;
    MetricNumber number;
  };
  // These three stay out of the table below because the type is required and the duration is
  // rounded.
  const MetricNumber type(eventType);
  const MetricNumber subType(eventSubType);
  const MetricNumber durationNumber(duration);
  const NamedNumber others[] = {
      {"resultCode", MetricNumber(resultCode)},     {"transportType", MetricNumber(transportType)},
      {"interfaceType", MetricNumber(interfaceType)}, {"skeEnabled", MetricNumber(skeEnabled)},
      {"isInitiator", initiator},                     {"protocolVersion", MetricNumber(protocolVersion)},
      {"retryCount", MetricNumber(retryCount)},
  };
  // Filtering happens before the lambda is built, so it carries only the numbers to be written, in
  // table order.
  std::vector<NamedNumber> given;
  for (const NamedNumber& other : others) {
    if (other.number.isGiven()) given.push_back(other);
  }

  reportMetric(kTrexaMetric, Family::Delivery,
               [=, given = std::move(given)](QMTMetric& record) {
                 // Returns before any field is set, so a record without an event type is left
                 // untouched.
                 if (!type.isGiven()) return false;
                 record.setField("eventType", type.unsignedValue());
                 if (subType.isGiven()) record.setField("eventSubType", subType.unsignedValue());
                 // A duration of 31.2 reports 31 on an internal install and 40 elsewhere; a
                 // negative one reports 0 on both.
                 if (durationNumber.isGiven()) {
                   // Customer builds report whole tens only.
                   const double reported = internal ? durationNumber.doubleValue()
                                                   : MetricConversions::roundedUpToTen(durationNumber.doubleValue());
                   record.setField("duration", MetricConversions::unsigned64FromDouble(reported));
                 }
                 // Values go out as 32-bit unsigned: a Bool true becomes 1, and an integer -1
                 // becomes 4294967295.
                 for (const NamedNumber& number : given) record.setField(number.name, number.number.unsignedValue());
                 if (serviceName) record.setField("serviceName", *serviceName);
                 if (subServiceName) record.setField("subServiceName", *subServiceName);
                 return true;
               });
}

}  // namespace hvx::metrics
