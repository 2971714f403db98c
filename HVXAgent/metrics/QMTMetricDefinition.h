/*
 * Fixed table that pairs each metric's numeric identifier with the name of its record class, as
 * compile-time constants. The identifiers are grouped by subject, not by number, and both groups
 * draw on the same number ranges, so a new one has to be checked against the whole table.
 */
#pragma once

#include <cstdint>

namespace hvx::metrics {

// One metric as the metrics service knows it: its identifier and the record class it carries.
struct QMTMetricDefinition {
  // Written in hexadecimal. The upper 16 bits of the 0x27 identifiers equal kQMTComponentId:
  // 0x270004 >> 16 is 0x27, which is 39.
  uint32_t metricId;
  // Not owned: the constants below point at string literals, which live as long as the program.
  const char* recordClass;
};

// The metrics component the daemon reports as.
inline constexpr uint32_t kQMTComponentId = 39;

// Paired-device delivery, client sockets, links and relays.
inline constexpr QMTMetricDefinition kMessageSentMetric{0x270004, "QMTHVXLocalDeliveryMessageSent"};
inline constexpr QMTMetricDefinition kMessageDeliveredMetric{0x270005, "QMTHVXLocalDeliveryMessageDelivered"};
inline constexpr QMTMetricDefinition kMessageReceivedMetric{0x270006, "QMTHVXLocalDeliveryMessageReceived"};
inline constexpr QMTMetricDefinition kSocketOpenedMetric{0x270007, "QMTHVXLocalDeliverySocketOpened"};
inline constexpr QMTMetricDefinition kSocketClosedMetric{0x270008, "QMTHVXLocalDeliverySocketClosed"};
// The numbers have gaps: 0x270009 has no entry here, so an identifier cannot be worked out from a
// position in the list.
inline constexpr QMTMetricDefinition kTXAllocationMetric{0x27000a, "QMTHVXTXAllocation"};
// Still component 39, but the low half starts a second range at 0x8001.
inline constexpr QMTMetricDefinition kClientProcessReceivedMessageMetric{0x278001,
                                                                         "QMTHVXClientProcessReceivedMessage"};
inline constexpr QMTMetricDefinition kWiFiSetupAttemptMetric{0x278005, "QMTHVXWiFiSetupAttempt"};
inline constexpr QMTMetricDefinition kOTRSessionNegotiationMetric{0x278006, "QMTHVXOTRSessionNegotiation"};
inline constexpr QMTMetricDefinition kRQMLinkRecommendationMetric{0x278008, "QMTHVXRQMLinkRecommendation"};
// The one identifier here with another upper half, 0x15 or 21, so it must not be rebuilt from
// kQMTComponentId.
inline constexpr QMTMetricDefinition kTrexaMetric{0x15000d, "QMTHVXTrexa"};

// Real-time sessions.
inline constexpr QMTMetricDefinition kSessionStartedMetric{0x27000b, "QMTHVXSessionStarted"};
inline constexpr QMTMetricDefinition kSessionInvitationSentMetric{0x27000c, "QMTHVXSessionInvitationSent"};
inline constexpr QMTMetricDefinition kSessionInvitationReceivedMetric{0x27000d, "QMTHVXSessionInvitationReceived"};
inline constexpr QMTMetricDefinition kSessionCancelSentMetric{0x27000e, "QMTHVXSessionCancelSent"};
inline constexpr QMTMetricDefinition kSessionCancelReceivedMetric{0x27000f, "QMTHVXSessionCancelReceived"};
// Follows 0x27000f directly, since the count is hexadecimal.
inline constexpr QMTMetricDefinition kSessionAcceptSentMetric{0x270010, "QMTHVXSessionAcceptSent"};
inline constexpr QMTMetricDefinition kSessionAcceptReceivedMetric{0x270011, "QMTHVXSessionAcceptReceived"};
inline constexpr QMTMetricDefinition kSessionConnectedMetric{0x270012, "QMTHVXSessionConnected"};
inline constexpr QMTMetricDefinition kSessionReinitiateRequestedMetric{0x270013, "QMTHVXSessionReinitiateRequested"};
inline constexpr QMTMetricDefinition kSessionReinitiateStartedMetric{0x270014, "QMTHVXSessionReinitiateStarted"};
inline constexpr QMTMetricDefinition kSessionReinitiateConnectedMetric{0x270015, "QMTHVXSessionReinitiateConnected"};
inline constexpr QMTMetricDefinition kSessionCompletedMetric{0x270016, "QMTHVXSessionCompleted"};
inline constexpr QMTMetricDefinition kSessionDeclineSentMetric{0x270017, "QMTHVXSessionDeclineSent"};
inline constexpr QMTMetricDefinition kSessionDeclineReceivedMetric{0x270018, "QMTHVXSessionDeclineReceived"};
// Sits between 0x278006 and 0x278008 of the first group, apart from the other session metrics.
inline constexpr QMTMetricDefinition kSessionEndedMetric{0x278007, "QMTHVXSessionEnded"};

}  // namespace hvx::metrics
