// The session's reports to the metrics collector, sampled by the GMT day and time of the
// session's creation so that each session is reported by one side only.
#include <cmath>
#include <ctime>
#include <mutex>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/runtime/Clock.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::sessions {

namespace {

// Reports the steps of a session's life to the shared metrics collector. Each report first passes
// the sampling check, which fixes the session's timestamp on first use and picks one side by the
// parity of the day, and is then dropped quietly if there is no collector. The plain events send
// only the session's metrics ID and are generated by a macro; the completed and ended reports also
// gather durations and network state. The legacy ended report reads two error details through keys
// that are looked up at run time and cached for the whole process.
constexpr std::string_view kSessionMetricsGameServicesLibrary = "LudrixServices";

// A weak-linked error key of the game-services library: its registered function gives the key's
// text. Cached once resolved; looked up again while not.
class SessionMetricsKey {
 public:
  // Keeps a view, not a copy, of the symbol name, so the characters must outlive the object; both
  // users pass string literals.
  explicit SessionMetricsKey(std::string_view symbol) : symbol_(symbol) {}
  // The lock is held across the lookup and the foreign call, so two threads cannot resolve at
  // once. Callers get a copy, which stays valid after a reset.
  std::optional<std::string> resolve() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_) return value_;
    hvx::WeakLinkedFunction function = QLWeakLinkSymbol(symbol_, kSessionMetricsGameServicesLibrary);
    if (!function) return std::nullopt;
    // The cast fixes the contract: the registered function must take no arguments and return a C
    // string, or null.
    const char* text = reinterpret_cast<const char* (*)()>(function)();
    // The text is copied, so the cache does not depend on the library's memory. A null leaves the
    // cache empty and the next call tries again.
    if (text) value_ = std::string(text);
    return value_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }

 private:
  std::string_view symbol_;
  std::mutex mutex_;
  std::optional<std::string> value_;
};

// Built on first use and shared by the whole process. It is handed out by reference because the
// mutex inside makes the key impossible to copy.
SessionMetricsKey& sessionMetricsDetailedErrorKey() {
  static SessionMetricsKey key("LDXErrorDetailedError");
  return key;
}

SessionMetricsKey& sessionMetricsReturnCodeKey() {
  static SessionMetricsKey key("LDXErrorReturnCode");
  return key;
}

// The integer under the resolved key in the error's user info (0 when absent); -1 unresolved.
hvx::Value sessionMetricsErrorValue(SessionMetricsKey& key, const std::optional<HVXError>& error) {
  const std::optional<std::string> name = key.resolve();
  // Tested before the error itself, so an unresolved key gives -1 even when the session has no
  // error.
  if (!name) return hvx::Value(int64_t{-1});
  if (!error) return hvx::Value(int64_t{0});
  const hvx::Value* value = error->userInfo().find(*name);
  // 0 covers three cases: no error, no entry under the key, and an entry that is not an integer.
  return hvx::Value(value ? value->int64Value().value_or(0) : int64_t{0});
}

std::shared_ptr<::HVXQMTLogging> sessionMetricsCollector() { return ::HVXQMTLogging::sharedInstance(); }

}  // namespace

// Both ends run the same rule with opposite roles. On the 15th at 12:00 GMT the initiator reports
// and the other side does not; on the 16th it is the reverse. Since the 31st and the 1st are both
// odd, the same role can report two days running, but still only one side per session.
bool HVXDSession::_shouldSubmitMetricsBasedOnDateIsInitiator(double date, bool isInitiator) {
  // Floor rounds towards the past before 1970 as well: -0.5 becomes -1, where a plain cast would
  // give 0.
  const std::time_t unixTime = static_cast<std::time_t>(std::floor(platform::Clock::unixTimeFromDate(date)));
  std::tm fields{};
  if (!gmtime_r(&unixTime, &fields)) return false;
  // Nobody reports from 23:55:00 to 00:05:59 GMT. The ends take their times separately: with the
  // initiator at 23:58 on the 15th and the other at 00:01 on the 16th, both would otherwise
  // report.
  if (fields.tm_hour == 23 && fields.tm_min > 54) return false;
  if (fields.tm_hour == 0 && fields.tm_min < 6) return false;
  const bool oddDay = (fields.tm_mday % 2) == 1;
  return isInitiator ? oddDay : !oddDay;
}

// The timestamp is set once, with 0 meaning unset, and reused by every later report. A session
// that runs past midnight therefore keeps its side and is not split between the two ends.
bool HVXDSession::_shouldSubmitMetricsForThisSession() {
  if (qmtStartTimestamp_ == 0) qmtStartTimestamp_ = platform::Clock::now();
  return _shouldSubmitMetricsBasedOnDateIsInitiator(qmtStartTimestamp_, isInitiator_);
}

// The first argument names the session method to define, the second the collector method it calls
// with the metrics ID.
#define HVX_SESSION_METRIC_GUID_ONLY(method, operation)                                            \
  void HVXDSession::method() {                                                                     \
    if (!_shouldSubmitMetricsForThisSession()) return;                                             \
    if (std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector())                    \
      collector->operation(qmtUniqueId_);                                                          \
  }

HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionInvitationReceived, sessionInvitationReceivedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionCancelReceived, sessionCancelReceivedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionDeclineSent, sessionDeclineSentWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionDeclineReceived, sessionDeclineReceivedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionAcceptSent, sessionAcceptSentWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionAcceptReceived, sessionAcceptReceivedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionConnected, sessionConnectedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionReinitiateRequested, sessionReinitiateRequestedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionReinitiateStarted, sessionReinitiateStartedWithQMTGUID)
HVX_SESSION_METRIC_GUID_ONLY(submitQMTMetricsForHVXSessionReinitiateConnected, sessionReinitiateConnectedWithQMTGUID)

#undef HVX_SESSION_METRIC_GUID_ONLY

void HVXDSession::submitQMTMetricsForHVXSessionStarted() {
  if (!_shouldSubmitMetricsForThisSession()) return;
  if (std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector())
    collector->sessionStartedWithQMTGUIDProtocolVersionNumberServiceNameClientType(
        qmtUniqueId_, hvx::Value(peerProtocolVersion_), serviceName_, clientType_);
}

void HVXDSession::submitQMTMetricsForHVXSessionInvitationSentWithNumberOfRecipients(
    const hvx::Value& numberOfRecipients) {
  if (!_shouldSubmitMetricsForThisSession()) return;
  if (std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector())
    collector->sessionInvitationSentWithQMTGUIDNumberOfRecipients(qmtUniqueId_, numberOfRecipients);
}

// The collector takes the recipients before the reason, the reverse of the order here.
void HVXDSession::submitQMTMetricsForHVXSessionCancelSentWithRemoteEndReasonNumberOfRecipients(
    uint32_t remoteEndReason, const hvx::Value& numberOfRecipients) {
  if (!_shouldSubmitMetricsForThisSession()) return;
  if (std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector())
    collector->sessionCancelSentWithQMTGUIDNumberOfRecipientsRemoteSessionEndReason(qmtUniqueId_, numberOfRecipients,
                                                                                   remoteEndReason);
}

void HVXDSession::submitQMTMetricsForHVXSessionCompleted() {
  if (!_shouldSubmitMetricsForThisSession()) return;
  std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector();
  // Checked before the network queries, which are of no use without a collector.
  if (!collector) return;
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  // Without network support this is false. The one answer fills both the active and the reachable
  // argument of the report.
  const bool reachable = network && network->validNetworkReachable();
  // The arguments are matched by position to the parts of the collector method's long name;
  // several neighbours share a type, so the compiler would not catch a swap.
  collector
      ->sessionCompletedWithQMTGUIDProtocolVersionNumberServiceNameClientTypeIsTXEnabledIsUsingTXDirectlyIsInitiatorIsLegacySessionTypeIsWithDefaultPairedDeviceTransportTypeLinkProtocolEndedReasonDurationOfSessionDurationToConnectIsNetworkEnabledIsNetworkActiveIsNetworkReachableIsWifiInterfaceDisallowedIsCellularInterfaceDisallowed(
          qmtUniqueId_, hvx::Value(peerProtocolVersion_), serviceName_, clientType_, enableTrexa_, useTXDirectly_,
          isInitiator_, isLegacy_, isWithDefaultPairedDevice(), transportType_, linkProtocol_, reason_,
          hvx::Value(sessionDuration_), hvx::Value(connectDuration_), network && network->validNetworkEnabled(),
          reachable, reachable, disallowWifiInterface_, disallowCellularInterface_);
}

// Only legacy sessions send this. The legacy test comes first, so other sessions leave here
// without having their timestamp set. The reason reported is the argument, while the completed
// report uses the stored one.
void HVXDSession::submitQMTMetricsForHVXSessionWithEndReason(uint32_t reason) {
  if (!isLegacy_ || !_shouldSubmitMetricsForThisSession()) return;
  std::shared_ptr<::HVXQMTLogging> collector = sessionMetricsCollector();
  if (!collector) return;
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  const bool reachable = network && network->validNetworkReachable();
  // The conference connection's types; 0 once the connection is gone.
  const uint32_t connectionType = connection_ ? static_cast<uint32_t>(connection_->connectionType()) : 0u;
  const int64_t natType = connection_ ? static_cast<int64_t>(connection_->natType()) : 0;
  // Matched by position, as in the completed report. The error code is cast to unsigned 32 bits,
  // so a code of -1 arrives as 4294967295.
  collector
      ->sessionEndedWithGuidEndedReasonGenericErrorLudrixErrorConferenceMiscErrorCallDurationIsNetworkEnabledIsNetworkActiveIsNetworkReachableNetworkCheckResultDataRateLdxErrorConnectDurationRemoteNetworkConnectionLocalNetworkConnectionConnectionTypeUsesRelayCurrentNATTypeRemoteNATTypeRelayConnectDurationIsInitiatorLinkQualityLdxReturnCode(
          std::string(), reason, error_ ? static_cast<uint32_t>(error_->code()) : 0u, 0u, 0u,
          hvx::Value(sessionDuration_), network && network->validNetworkEnabled(), reachable, reachable, 0u,
          hvx::Value(int64_t{0}), sessionMetricsErrorValue(sessionMetricsDetailedErrorKey(), error_),
          hvx::Value(connectDuration_), 2u, 2u, connectionType, false, hvx::Value(natType), hvx::Value(), hvx::Value(),
          isInitiator_, hvx::Value(int64_t{100}), sessionMetricsErrorValue(sessionMetricsReturnCodeKey(), error_));
}

// Empties both cached texts, so the next legacy ended report looks the symbols up again.
void HVXDSession::resetMetricsKeysForTesting() {
  sessionMetricsDetailedErrorKey().reset();
  sessionMetricsReturnCodeKey().reset();
}

}  // namespace hvx::sessions
