// The real-time session metrics of the metrics object. None of them feeds the radio manager.
#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "HVXAgent/metrics/MetricConversions.h"
#include "HVXAgent/metrics/MetricNumber.h"

namespace hvx::metrics {

// The loosely typed version is turned into a plain number before the lambda is built, so the
// lambda holds a uint32_t and no hvx::Value. The other session metrics with hvx::Value parameters
// follow the same pattern.
void HVXQMTLogging::sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(
    const std::string& guid, const hvx::Value& protocolVersionNumber, const std::string& serviceName,
    int64_t clientType) {
  // A missing version becomes 0 and the field is still written, unlike the Trexa metric, which
  // leaves missing numbers out.
  const uint32_t protocolVersion = MetricNumber(protocolVersionNumber).unsignedValue();
  reportMetric(kSessionStartedMetric, Family::Session, [=](QMTMetric& record) {
    record.setField("guid", guid);
    record.setField("sessionProtocolVersionNumber", protocolVersion);
    record.setField("serviceName", serviceName);
    record.setField("clientType", clientType);
    return true;
  });
}

// Records how many recipients the invitation went to, next to the guid that also appears in the
// other session records.
void HVXQMTLogging::sessionInvitationSentWithQMTGUIDNumberOfRecipients(const std::string& guid,
                                                                       const hvx::Value& numberOfRecipients) {
  // A count of 3 stays 3 and a real 3.7 is cut to 3. A missing count reads as 0, so the record
  // can't tell it from an invitation with no recipients.
  const int32_t recipients = MetricNumber(numberOfRecipients).integerValue();
  reportMetric(kSessionInvitationSentMetric, Family::Session, [=](QMTMetric& record) {
    record.setField("guid", guid);
    record.setField("numberOfRecipients", recipients);
    return true;
  });
}

// Has nothing but the guid to report, so it goes through the shared helper. The cancel, decline,
// accept, connected and reinitiate methods that do the same differ only in the metric constant
// they pass, which makes that constant the thing to check when copying one.
void HVXQMTLogging::sessionInvitationReceivedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionInvitationReceivedMetric, guid);
}

// The sending side knows the recipient count and the end reason, so this builds a full record
// instead of using the guid-only helper.
void HVXQMTLogging::sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(
    const std::string& guid, const hvx::Value& numberOfRecipients, uint32_t remoteSessionEndReason) {
  const int32_t recipients = MetricNumber(numberOfRecipients).integerValue();
  reportMetric(kSessionCancelSentMetric, Family::Session, [=](QMTMetric& record) {
    record.setField("guid", guid);
    record.setField("numberOfRecipients", recipients);
    record.setField("remoteSessionEndReason", remoteSessionEndReason);
    return true;
  });
}

// Unlike the sent form, it takes no reason and no count; only the guid is reported.
void HVXQMTLogging::sessionCancelReceivedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionCancelReceivedMetric, guid);
}

void HVXQMTLogging::sessionDeclineSentWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionDeclineSentMetric, guid);
}

void HVXQMTLogging::sessionDeclineReceivedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionDeclineReceivedMetric, guid);
}

void HVXQMTLogging::sessionAcceptSentWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionAcceptSentMetric, guid);
}

void HVXQMTLogging::sessionAcceptReceivedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionAcceptReceivedMetric, guid);
}

// Nothing here checks that an invitation or accept was reported earlier. These methods hold no
// session state, so the order of events is up to the caller.
void HVXQMTLogging::sessionConnectedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionConnectedMetric, guid);
}

// Requested, started and connected are three separate metrics, each reported by its own call; none
// of them implies or triggers another.
void HVXQMTLogging::sessionReinitiateRequestedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionReinitiateRequestedMetric, guid);
}

void HVXQMTLogging::sessionReinitiateStartedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionReinitiateStartedMetric, guid);
}

void HVXQMTLogging::sessionReinitiateConnectedWithQMTGUID(const std::string& guid) {
  reportSessionGUIDMetric(kSessionReinitiateConnectedMetric, guid);
}

// Reports the summary of a session in one record. The signature has two runs of five adjacent
// bools, where swapped arguments still compile, so compare call sites with the parameter names.
// Both durations are converted to whole milliseconds first, and are not rounded up to tens as the
// call duration of the ended metric is.
void HVXQMTLogging::
    sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
        const std::string& guid, const hvx::Value& protocolVersionNumber, const std::string& serviceName,
        int64_t clientType, bool isTXEnabled, bool isUsingTXDirectly, bool isInitiator, bool isLegacySessionType,
        bool isWithDefaultPairedDevice, int64_t transportType, int64_t linkProtocol, uint32_t endedReason,
        const hvx::Value& durationOfSession, const hvx::Value& durationToConnect, bool isNetworkEnabled,
        bool isNetworkActive, bool isNetworkReachable, bool isWifiInterfaceDisallowed,
        bool isCellularInterfaceDisallowed) {
  const uint32_t protocolVersion = MetricNumber(protocolVersionNumber).unsignedValue();
  // The duration comes in as seconds and is narrowed to float before the multiplication: 2.5 gives
  // 2500, while missing and negative values give 0. A float holds every whole number only up to
  // 16777216, so beyond about 4.7 hours single milliseconds are lost.
  const uint64_t sessionMilliseconds =
      MetricConversions::millisecondsFromSeconds(MetricNumber(durationOfSession).floatValue());
  // Same conversion as above, so a missing connect time is reported as 0 and looks like an
  // immediate connection.
  const uint64_t connectMilliseconds =
      MetricConversions::millisecondsFromSeconds(MetricNumber(durationToConnect).floatValue());
  reportMetric(kSessionCompletedMetric, Family::Session, [=](QMTMetric& record) {
    record.setField("guid", guid);
    record.setField("sessionProtocolVersionNumber", protocolVersion);
    record.setField("serviceName", serviceName);
    record.setField("clientType", clientType);
    record.setField("isTXEnabled", isTXEnabled);
    record.setField("isUsingTXDirectly", isUsingTXDirectly);
    record.setField("isInitiator", isInitiator);
    record.setField("isLegacySessionType", isLegacySessionType);
    record.setField("isWithDefaultPairedDevice", isWithDefaultPairedDevice);
    record.setField("transportType", transportType);
    record.setField("linkProtocol", linkProtocol);
    record.setField("endedReason", endedReason);
    // The keys don't name a unit; the values are milliseconds.
    record.setField("durationOfSession", sessionMilliseconds);
    record.setField("durationToConnect", connectMilliseconds);
    record.setField("isNetworkEnabled", isNetworkEnabled);
    record.setField("isNetworkActive", isNetworkActive);
    record.setField("isNetworkReachable", isNetworkReachable);
    record.setField("isWifiInterfaceDisallowed", isWifiInterfaceDisallowed);
    record.setField("isCellularInterfaceDisallowed", isCellularInterfaceDisallowed);
    return true;
  });
}

// Converts the optional numbers first, each by its own rule, then writes the record. The data rate
// is not sent as given but as seven times the value plus 931: 100 becomes 1631, and a missing rate
// becomes 931 rather than 0. An integer -1 wraps to 4294967295 and ends up as 924.
void HVXQMTLogging::
    sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
        const std::string& guid, uint32_t endedReason, uint32_t genericError, uint32_t ludrixError,
        uint32_t conferenceMiscError, const hvx::Value& callDuration, bool isNetworkEnabled, bool isNetworkActive,
        bool isNetworkReachable, uint32_t networkCheckResult, const hvx::Value& dataRate, const hvx::Value& ldxError,
        const hvx::Value& connectDuration, uint32_t remoteNetworkConnection, uint32_t localNetworkConnection,
        uint32_t connectionType, bool usesRelay, const hvx::Value& currentNATType, const hvx::Value& remoteNATType,
        const hvx::Value& relayConnectDuration, bool isInitiator, const hvx::Value& linkQuality,
        const hvx::Value& ldxReturnCode) {
  // Rounded up to whole tens on every install, without the internal check the Trexa duration has:
  // 31.2 gives 40 and 20 stays 20. The rounding has to come before the integer conversion, because
  // truncating 20.5 first would give 20 instead of 30. Missing gives 0.
  const uint64_t callSeconds = MetricConversions::unsigned64FromDouble(
      MetricConversions::roundedUpToTen(MetricNumber(callDuration).doubleValue()));
  // Unsigned 32-bit arithmetic: wraps as the service expects, never overflows.
  const uint32_t reportedDataRate = MetricNumber(dataRate).unsignedValue() * 7u + 931u;
  const uint32_t ldxErrorValue = MetricNumber(ldxError).unsignedValue();
  // Only narrowed to 32 bits, with no rounding to tens and no scaling; the same holds for the
  // relay connect duration below.
  const uint32_t connectDurationValue = MetricNumber(connectDuration).unsignedValue();
  const uint32_t currentNatType = MetricNumber(currentNATType).unsignedValue();
  const uint32_t remoteNatType = MetricNumber(remoteNATType).unsignedValue();
  const uint32_t relayConnectDurationValue = MetricNumber(relayConnectDuration).unsignedValue();
  // Read as signed, as is the return code, so that negative values survive: -1 stays -1, where
  // unsignedValue() would give 4294967295.
  const int32_t linkQualityValue = MetricNumber(linkQuality).integerValue();
  const int32_t ldxReturnCodeValue = MetricNumber(ldxReturnCode).integerValue();
  reportMetric(kSessionEndedMetric, Family::Session, [=](QMTMetric& record) {
    record.setField("guid", guid);
    record.setField("endedReason", endedReason);
    record.setField("genericError", genericError);
    record.setField("ludrixError", ludrixError);
    record.setField("conferenceMiscError", conferenceMiscError);
    record.setField("callDuration", callSeconds);
    record.setField("isNetworkEnabled", isNetworkEnabled);
    record.setField("isNetworkActive", isNetworkActive);
    record.setField("isNetworkReachable", isNetworkReachable);
    record.setField("networkCheckResult", networkCheckResult);
    // Has to be the transformed rate; the raw parameter is not what goes out.
    record.setField("dataRate", reportedDataRate);
    record.setField("ldxError", ldxErrorValue);
    record.setField("connectDuration", connectDurationValue);
    record.setField("remoteNetworkConnection", remoteNetworkConnection);
    record.setField("localNetworkConnection", localNetworkConnection);
    record.setField("connectionType", connectionType);
    record.setField("usesRelay", usesRelay);
    // The key is spelled NatType although the parameter says NATType; the string is what gets
    // reported, so keep it as it is.
    record.setField("currentNatType", currentNatType);
    record.setField("remoteNatType", remoteNatType);
    record.setField("relayConnectDuration", relayConnectDurationValue);
    record.setField("isInitiator", isInitiator);
    record.setField("linkQuality", linkQualityValue);
    record.setField("ldxReturnCode", ldxReturnCodeValue);
    return true;
  });
}

}  // namespace hvx::metrics
