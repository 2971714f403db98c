/*
 * Builds the table of metric calls and the records they must produce. Each row pairs a lambda that
 * makes one call on the logging object with the metric id, record class and named fields expected
 * from it. Delivery, setup and relay rows come from one function and session rows from another,
 * and the public function joins them in that order. Nothing is called while the table is built;
 * the lambdas run only when a user of the table passes them a logging object.
 */
#include "tests/HVXAgent/metrics/MetricOperationCases.h"

namespace hvxtest {

namespace {

// Rows for calls outside a session. Two operations appear twice, once with their optional
// arguments and once without: an absent argument must leave its field out of the record
// altogether, not put a zero or an empty string there. So the setup row given nullopt for the
// client expects three fields where its partner expects four.
std::vector<MetricOperationCase> deliveryCases() {
  return {
      {"MessageSent",
       [](HVXQMTLogging& m) {
         // Arguments map to fields by position: 1200 is the message size, 2 the link type and 300
         // the priority. Giving two of them the same number would hide a swap.
         m.messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority("com.example.chat", true, 1200,
                                                                                   2, 300);
       },
       {0x270004,
        "QMTHVXLocalDeliveryMessageSent",
        {{"service", "com.example.chat"},
         {"isToDefaultPairedDevice", true},
         {"messageSize", 1200},
         {"linkType", 2},
         {"priority", 300}}}},
      {"MessageDelivered",
       [](HVXQMTLogging& m) {
         // The 7 and 45 sit side by side as delivery error and RTT, so exchanging them in the
         // implementation would fail this row.
         m.messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
             "com.example.chat", false, 512, 3, 7, 45, 200);
       },
       {0x270005,
        "QMTHVXLocalDeliveryMessageDelivered",
        {{"service", "com.example.chat"},
         {"isToDefaultPairedDevice", false},
         {"messageSize", 512},
         {"linkType", 3},
         {"deliveryError", 7},
         {"RTT", 45},
         {"priority", 200}}}},
      {"MessageReceived",
       [](HVXQMTLogging& m) {
         // The flag's field here is isFromDefaultPairedDevice, while the sent and delivered rows
         // use isToDefaultPairedDevice.
         m.messageReceivedForServiceIsFromDefaultPairedDeviceMessageSizeLinkType("com.example.chat", true, 64, 1);
       },
       {0x270006,
        "QMTHVXLocalDeliveryMessageReceived",
        {{"service", "com.example.chat"}, {"isFromDefaultPairedDevice", true}, {"messageSize", 64}, {"linkType", 1}}}},
      {"ClientProcessReceivedMessage",
       [](HVXQMTLogging& m) {
         // The method speaks of a message size, but the record's field is payloadSize; 900 must
         // appear under that key.
         m.clientProcessReceivedMessageMessageSizeDeltaTimePriority("com.example.chat", 900, 12, 100);
       },
       {0x278001,
        "QMTHVXClientProcessReceivedMessage",
        {{"service", "com.example.chat"}, {"payloadSize", 900}, {"deltaTime", 12}, {"priority", 100}}}},
      {"SocketOpened",
       [](HVXQMTLogging& m) {
         m.socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError("com.example.stream", true, 4, 5);
       },
       {0x270007,
        "QMTHVXLocalDeliverySocketOpened",
        {{"service", "com.example.stream"}, {"isToDefaultPairedDevice", true}, {"openError", 4}, {"socketError", 5}}}},
      {"SocketClosed",
       [](HVXQMTLogging& m) {
         // Sent and received totals differ in every position (1000 bytes and 10 packets out, 2000
         // and 20 in), so crossing directions or units shows.
         m.socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
             "com.example.stream", false, 1, 2, 1000, 10, 2000, 20);
       },
       {0x270008,
        "QMTHVXLocalDeliverySocketClosed",
        {{"service", "com.example.stream"},
         {"isToDefaultPairedDevice", false},
         {"closeError", 1},
         {"socketError", 2},
         {"bytesSent", 1000},
         {"packetsSent", 10},
         {"bytesReceived", 2000},
         {"packetsReceived", 20}}}},
      {"WiFiSetupAttemptWithClient",
       [](HVXQMTLogging& m) { m.wifiSetupAttemptTypeDurationResultClient(1, 30, 6, "com.example.setup"); },
       {0x278005,
        "QMTHVXWiFiSetupAttempt",
        {{"type", 1}, {"duration", 30}, {"result", 6}, {"client", "com.example.setup"}}}},
      {"WiFiSetupAttemptWithoutClient",
       [](HVXQMTLogging& m) { m.wifiSetupAttemptTypeDurationResultClient(2, 31, 0, std::nullopt); },
       {0x278005, "QMTHVXWiFiSetupAttempt", {{"type", 2}, {"duration", 31}, {"result", 0}}}},
      {"OTRSessionNegotiation",
       [](HVXQMTLogging& m) { m.OTRSessionNegotiationPriorityDurationResult("com.example.chat", 300, 1500, 2); },
       {0x278006,
        "QMTHVXOTRSessionNegotiation",
        {{"service", "com.example.chat"}, {"priority", 300}, {"duration", 1500}, {"result", 2}}}},
      {"RQMLinkRecommendation",
       [](HVXQMTLogging& m) { m.RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(2, 1, 3, 4); },
       {0x278008,
        "QMTHVXRQMLinkRecommendation",
        {{"recommendedLinkType", 2}, {"primaryLinkType", 1}, {"fluxarState", 3}, {"infraWiFiState", 4}}}},
      {"TXAllocation",
       [](HVXQMTLogging& m) {
         // The argument order differs from some other calls: the topic comes before the service,
         // and both are strings, so the compiler would not notice them exchanged.
         m.HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(250, 9, 1, 4096, "com.example.topic",
                                                                            "com.example.chat");
       },
       {0x27000a,
        "QMTHVXTXAllocation",
        {{"duration", 250},
         {"result", 9},
         {"hasRecipientAccepted", 1},
         {"payloadSize", 4096},
         {"topic", "com.example.topic"},
         {"service", "com.example.chat"}}}},
      {"TrexaWithEveryArgument",
       [](HVXQMTLogging& m) {
         // Two kinds of argument change on the way to the record. The duration 31.2 is expected as
         // 40, not as the raw value, and the two true flags are expected as the integer 1, unlike
         // the boolean fields of the session rows. The other arguments arrive unchanged.
         m.HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
             1, 2, 31.2, 3, 4, 5, true, true, 6, 7, "com.example.relay", "com.example.relay.sub");
       },
       {0x15000d,
        "QMTHVXTrexa",
        {{"eventType", 1},
         {"eventSubType", 2},
         {"duration", 40},
         {"resultCode", 3},
         {"transportType", 4},
         {"interfaceType", 5},
         {"skeEnabled", 1},
         {"isInitiator", 1},
         {"protocolVersion", 6},
         {"retryCount", 7},
         {"serviceName", "com.example.relay"},
         {"subServiceName", "com.example.relay.sub"}}}},
      {"TrexaWithOnlyAnEventType",
       [](HVXQMTLogging& m) {
         // Everything but the event type is empty, including the initiator flag, and the expected
         // record holds the single field eventType. An empty argument recorded as 0 or false would
         // break this row.
         m.HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
             8, {}, {}, {}, {}, {}, {}, {}, {}, {}, std::nullopt, std::nullopt);
       },
       {0x15000d, "QMTHVXTrexa", {{"eventType", 8}}}},
  };
}

// Rows for the life of a session. Five calls with extra arguments are written out in full; ten
// that take only a guid are generated from a smaller table and appended after them.
std::vector<MetricOperationCase> sessionCases() {
  std::vector<MetricOperationCase> cases = {
      {"SessionStarted",
       [](HVXQMTLogging& m) {
         // The client type is negative to check that the sign survives; an unsigned conversion
         // would turn -2 into a huge number.
         m.sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType("session-1", 3, "com.example.video",
                                                                               -2);
       },
       {0x27000b,
        "QMTHVXSessionStarted",
        {{"guid", "session-1"},
         {"sessionProtocolVersionNumber", 3},
         {"serviceName", "com.example.video"},
         {"clientType", -2}}}},
      {"SessionInvitationSent",
       [](HVXQMTLogging& m) { m.sessionInvitationSentWithQMTGUIDNumberOfRecipients("session-1", 4); },
       {0x27000c, "QMTHVXSessionInvitationSent", {{"guid", "session-1"}, {"numberOfRecipients", 4}}}},
      {"SessionCancelSent",
       [](HVXQMTLogging& m) {
         m.sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason("session-1", 2, 9);
       },
       {0x27000e,
        "QMTHVXSessionCancelSent",
        {{"guid", "session-1"}, {"numberOfRecipients", 2}, {"remoteSessionEndReason", 9}}}},
      {"SessionCompleted",
       [](HVXQMTLogging& m) {
         // Both durations are fractions that become whole numbers a thousand times larger: 0.25 is
         // expected as 250, and 0.1234 as 123 with the rest of the fraction dropped. Neighbouring
         // flags alternate between true and false, so a shift by one position in this long list
         // shows up.
         m.sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
             "session-1", 2, "com.example.video", 5, true, false, true, false, true, 6, 7, 8, 0.25, 0.1234, false,
             true, false, true, false);
       },
       {0x270016,
        "QMTHVXSessionCompleted",
        {{"guid", "session-1"},
         {"sessionProtocolVersionNumber", 2},
         {"serviceName", "com.example.video"},
         {"clientType", 5},
         {"isTXEnabled", true},
         {"isUsingTXDirectly", false},
         {"isInitiator", true},
         {"isLegacySessionType", false},
         {"isWithDefaultPairedDevice", true},
         {"transportType", 6},
         {"linkProtocol", 7},
         {"endedReason", 8},
         {"durationOfSession", 250},
         {"durationToConnect", 123},
         {"isNetworkEnabled", false},
         {"isNetworkActive", true},
         {"isNetworkReachable", false},
         {"isWifiInterfaceDisallowed", true},
         {"isCellularInterfaceDisallowed", false}}}},
      {"SessionEnded",
       [](HVXQMTLogging& m) {
         // The call duration 0.1 is expected as 10, which is not the thousandfold scaling of the
         // completed-session row, and the data rate 100 is expected as 1631. The connect duration
         // 7 passes through as it is. Don't carry one row's conversion over to another. The link
         // quality of -1 must stay negative.
         m.sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
             "session-1", 1, 2, 3, 4, 0.1, true, false, true, 5, 100, 6, 7, 8, 9, 10, true, 11, 12, 13, false, -1,
             14);
       },
       {0x278007,
        "QMTHVXSessionEnded",
        {{"guid", "session-1"},
         {"endedReason", 1},
         {"genericError", 2},
         {"ludrixError", 3},
         {"conferenceMiscError", 4},
         {"callDuration", 10},
         {"isNetworkEnabled", true},
         {"isNetworkActive", false},
         {"isNetworkReachable", true},
         {"networkCheckResult", 5},
         {"dataRate", 1631},
         {"ldxError", 6},
         {"connectDuration", 7},
         {"remoteNetworkConnection", 8},
         {"localNetworkConnection", 9},
         {"connectionType", 10},
         {"usesRelay", true},
         {"currentNatType", 11},
         {"remoteNatType", 12},
         {"relayConnectDuration", 13},
         {"isInitiator", false},
         {"linkQuality", -1},
         {"ldxReturnCode", 14}}}},
  };

  // The steps whose record carries only the session's guid.
  struct GuidOnly {
    const char* name;
    // A pointer to a member function, so each operation listed below must have exactly this
    // signature; one with a further argument needs a full row above.
    void (HVXQMTLogging::*operation)(const std::string&);
    uint32_t metricId;
    const char* recordClass;
  };
  // Ids 0x27000e and 0x270016 are skipped here because cancel-sent and completed carry more fields
  // and have their own rows above.
  const GuidOnly guidOnly[] = {
      {"SessionInvitationReceived", &HVXQMTLogging::sessionInvitationReceivedWithQMTGUID, 0x27000d,
       "QMTHVXSessionInvitationReceived"},
      {"SessionCancelReceived", &HVXQMTLogging::sessionCancelReceivedWithQMTGUID, 0x27000f,
       "QMTHVXSessionCancelReceived"},
      {"SessionAcceptSent", &HVXQMTLogging::sessionAcceptSentWithQMTGUID, 0x270010, "QMTHVXSessionAcceptSent"},
      {"SessionAcceptReceived", &HVXQMTLogging::sessionAcceptReceivedWithQMTGUID, 0x270011,
       "QMTHVXSessionAcceptReceived"},
      {"SessionConnected", &HVXQMTLogging::sessionConnectedWithQMTGUID, 0x270012, "QMTHVXSessionConnected"},
      {"SessionReinitiateRequested", &HVXQMTLogging::sessionReinitiateRequestedWithQMTGUID, 0x270013,
       "QMTHVXSessionReinitiateRequested"},
      {"SessionReinitiateStarted", &HVXQMTLogging::sessionReinitiateStartedWithQMTGUID, 0x270014,
       "QMTHVXSessionReinitiateStarted"},
      {"SessionReinitiateConnected", &HVXQMTLogging::sessionReinitiateConnectedWithQMTGUID, 0x270015,
       "QMTHVXSessionReinitiateConnected"},
      {"SessionDeclineSent", &HVXQMTLogging::sessionDeclineSentWithQMTGUID, 0x270017, "QMTHVXSessionDeclineSent"},
      {"SessionDeclineReceived", &HVXQMTLogging::sessionDeclineReceivedWithQMTGUID, 0x270018,
       "QMTHVXSessionDeclineReceived"},
  };
  for (const GuidOnly& step : guidOnly) {
    // Copied into a local so that the lambda holds the member pointer by value. The array and the
    // loop reference are gone by the time the case runs, so capturing `step` by reference would
    // dangle.
    auto operation = step.operation;
    // The guid passed in the call and the one in the expected record must stay the same text. It
    // differs from the "session-1" of the full rows.
    cases.push_back({step.name, [operation](HVXQMTLogging& m) { (m.*operation)("session-2"); },
                     {step.metricId, step.recordClass, {{"guid", "session-2"}}}});
  }
  return cases;
}

}  // namespace

// Returns 28 cases, the 13 delivery rows first and then the 15 session rows. A new row added to
// either helper is picked up here without further change.
std::vector<MetricOperationCase> metricOperationCases() {
  std::vector<MetricOperationCase> cases = deliveryCases();
  // The temporary vector lives until the loop ends, and its elements are not used again, so they
  // can be moved out.
  for (MetricOperationCase& session : sessionCases()) cases.push_back(std::move(session));
  return cases;
}

}  // namespace hvxtest
