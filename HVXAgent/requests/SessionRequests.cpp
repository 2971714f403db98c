// The real-time session requests: each checks that the caller may use the session's account
// under the entitlement of its kind (plain, or private for client data, the end-reason override
// and session messages) and forwards to the session controller or the session. Nothing is
// answered; a missing or refused session is a warning naming the action. Client data and
// session messages are logged by length only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

// Apart from setup, the requests share one path: log the call, have `sessionRequestsSession` find
// the session by unique ID and test the caller against that session's account, then make one call
// on the session or its controller. Setup has no session to look up, so it takes the account ID
// from the configuration and tests that before it creates anything. Setup and acknowledge also
// record the client ID and process on the session, which ties it to the client that asked. No
// session is kept here between requests; each one looks it up afresh.
constexpr hvx::LogHandle kSessionRequestsDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");
// Used for the last of the three copies of the not-found warning; the requests' own log lines go
// to the daemon log.
constexpr hvx::LogHandle kSessionRequestsTransportLog = OSLogHandleForTransportCategory("HVXDaemon");

// For log text only. The lookup tests the optional itself, so the placeholder "(null)" is never
// used as a session ID.
std::string sessionRequestsText(const std::optional<std::string>& text) { return text.value_or("(null)"); }
// Absent and empty data both read "<0 bytes>", so the log cannot tell them apart, although the
// session is handed the optional as it came.
std::string sessionRequestsLength(const std::optional<hvx::Data>& data) {
  return "<" + std::to_string(data ? data->size() : 0) + " bytes>";
}
const char* sessionRequestsFlag(bool flag) { return flag ? "YES" : "NO"; }

// The caller may use the account's service under `entitlement` ("No account found for ID: %@"
// when there is no such account).
bool sessionRequestsMayUseAccount(std::string_view entitlement, const std::optional<std::string>& accountID,
                                  const QLMessageContext& context) {
  // The frame does the real test, as it looks up the account for this client under the required
  // entitlement. A null account means no, and so does a frame that is not there; the account
  // itself is not kept.
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  return frame && frame->accountWithIdentifierLocalObjectRequiredEntitlement(accountID, context.localObject(),
                                                                             entitlement) != nullptr;
}

// Names the asking client's process as the owner of the session's client data channel.
void sessionRequestsNameClientProcess(const std::shared_ptr<HVXDSession>& session, const QLMessageContext& context) {
  // The start time goes with the pid because the system reuses pids, and the pair still tells an
  // old process from a new one. Without a local object the session keeps the process it had.
  std::shared_ptr<QLLocalObject> client = context.localObject();
  if (client) session->setClientProcess(client->auditToken().pid, client->auditToken().startTime);
}

// The session of that unique ID when the caller may use its account; else null and the
// not-found warning `missing` (with "HVXDaemon" and the unique ID) in the three logs. Relay-test
// invitation entries are never sessions here, so they end like unknown ones.
std::shared_ptr<HVXDSession> sessionRequestsSession(const std::optional<std::string>& uniqueID,
                                                    const QLMessageContext& context, std::string_view entitlement,
                                                    const char* missing) {
  // The session is found first because its account ID is what the entitlement test needs. An
  // absent unique ID is never looked up and counts as not found.
  std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance();
  std::shared_ptr<HVXDSession> session = sessions && uniqueID ? sessions->sessionWithUniqueID(*uniqueID) : nullptr;
  // An unknown ID, a refused caller and a missing controller all go on to the same warning, so
  // "Could not find session" in the log can also mean that the caller was not entitled.
  if (session && sessionRequestsMayUseAccount(entitlement, session->accountID(), context)) return session;
  const std::string id = sessionRequestsText(uniqueID);
  // `missing` is a format string that gets exactly two arguments, the daemon name and then the
  // unique ID. A new message must keep two %@ in that order, and it is used in all three logs.
  QLWarn(missing, std::string("HVXDaemon"), id);
  QLLogString(hvx::LogLevel::Warning, "HVXDaemon", "Warning", missing, std::string("HVXDaemon"), id);
  QLWarn(kSessionRequestsTransportLog, missing, std::string("HVXDaemon"), id);
  return nullptr;
}

}  // namespace

void HVXDaemonCompanionRequests::setupNewSessionWithConfigurationMessageContext(
    const std::optional<hvx::ValueDictionary>& configuration, const QLMessageContext& context) {
  platform::assertMainQueue();
  const hvx::ValueDictionary options = configuration.value_or(hvx::ValueDictionary{});
  QLLog(kSessionRequestsDaemonLog, "setupNewSession configuration: %@", std::to_string(options.size()) + " keys");
  const hvx::Value* account = options.find(HVXSessionAccountIDKey);
  const std::optional<std::string> accountID =
      account && account->stringValue() ? std::optional<std::string>(*account->stringValue()) : std::nullopt;
  if (!sessionRequestsMayUseAccount(kHVXSessionEntitlement, accountID, context)) return;
  const hvx::Value* client = options.find(HVXSessionClientID);
  const std::optional<std::string> clientID =
      client && client->stringValue() ? std::optional<std::string>(*client->stringValue()) : std::nullopt;
  hvx::ValueDictionary initiating = options;
  initiating.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(true));  // always the initiating side
  std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance();
  std::shared_ptr<HVXDSession> session = sessions ? sessions->setupNewOutgoingSessionWithOptions(initiating) : nullptr;
  if (!session) return;
  session->setClientID(clientID);
  sessionRequestsNameClientProcess(session, context);
}

void HVXDaemonCompanionRequests::cleanupSessionMessageContext(const std::optional<std::string>& uniqueID,
                                                              const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "cleanup session %@", sessionRequestsText(uniqueID));
  if (!sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                              "%@ - Could not find session with uniqueID %@ to clean up, ignoring...")) {
    return;
  }
  if (std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance()) {
    sessions->cleanupSession(*uniqueID);
  }
}

void HVXDaemonCompanionRequests::sendInvitationWithOptionsMessageContext(
    const std::optional<std::string>& uniqueID, const std::optional<hvx::ValueDictionary>& options,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "sendInvitation %@", sessionRequestsText(uniqueID));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to send invitation, ignoring...")) {
    session->sendInvitationWithOptionsDeclineOnError(options, false);
  }
}

void HVXDaemonCompanionRequests::sendInvitationWithDataDeclineOnErrorMessageContext(
    const std::optional<std::string>& uniqueID, const std::optional<hvx::Data>& data, bool declineOnError,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "sendInvitation %@ with data %@ declineOnError %@", sessionRequestsText(uniqueID),
        sessionRequestsLength(data), std::string(sessionRequestsFlag(declineOnError)));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionPrivateEntitlement,
          "%@ - Could not find session with uniqueID %@ to send invitation with data to, ignoring...")) {
    session->sendInvitationWithDataDeclineOnError(data, declineOnError);
  }
}

void HVXDaemonCompanionRequests::cancelInvitationMessageContext(const std::optional<std::string>& uniqueID,
                                                                const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "cancelInvitation %@", sessionRequestsText(uniqueID));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to cancel invitation, ignoring...")) {
    session->cancelInvitation();
  }
}

void HVXDaemonCompanionRequests::cancelInvitationWithDataMessageContext(const std::optional<std::string>& uniqueID,
                                                                        const std::optional<hvx::Data>& data,
                                                                        const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "cancelInvitation %@ with data %@", sessionRequestsText(uniqueID),
        sessionRequestsLength(data));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionPrivateEntitlement,
          "%@ - Could not find session with uniqueID %@ to cancel invitation with data with, ignoring...")) {
    session->cancelInvitationWithData(data);
  }
}

void HVXDaemonCompanionRequests::cancelInvitationWithRemoteEndedReasonOverrideMessageContext(
    const std::optional<std::string>& uniqueID, uint32_t reason, const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "cancelInvitation %@ with remote ended reason override %u",
        sessionRequestsText(uniqueID), reason);
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionPrivateEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to cancel invitation with "
                                            "remote ended reason override with, ignoring...")) {
    session->cancelInvitationWithRemoteEndedReasonOverride(reason);
  }
}

void HVXDaemonCompanionRequests::acceptInvitationMessageContext(const std::optional<std::string>& uniqueID,
                                                                const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "acceptInvitation %@", sessionRequestsText(uniqueID));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to accept invitation, ignoring...")) {
    session->acceptInvitation();
  }
}

void HVXDaemonCompanionRequests::acceptInvitationWithDataMessageContext(const std::optional<std::string>& uniqueID,
                                                                        const std::optional<hvx::Data>& data,
                                                                        const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "acceptInvitation %@ with data %@", sessionRequestsText(uniqueID),
        sessionRequestsLength(data));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionPrivateEntitlement,
          "%@ - Could not find session with uniqueID %@ to accept invitation with data with, ignoring...")) {
    session->acceptInvitationWithData(data);
  }
}

void HVXDaemonCompanionRequests::declineInvitationMessageContext(const std::optional<std::string>& uniqueID,
                                                                 const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "declineInvitation %@", sessionRequestsText(uniqueID));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to decline invitation, ignoring...")) {
    session->declineInvitation();
  }
}

void HVXDaemonCompanionRequests::declineInvitationWithDataMessageContext(const std::optional<std::string>& uniqueID,
                                                                         const std::optional<hvx::Data>& data,
                                                                         const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "declineInvitation %@ with data %@", sessionRequestsText(uniqueID),
        sessionRequestsLength(data));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionPrivateEntitlement,
          "%@ - Could not find session with uniqueID %@ to decline invitation with data with, ignoring...")) {
    session->declineInvitationWithData(data);
  }
}

void HVXDaemonCompanionRequests::endSessionMessageContext(const std::optional<std::string>& uniqueID,
                                                          const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "endSession %@", sessionRequestsText(uniqueID));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to end session, ignoring...")) {
    session->endSession();
  }
}

void HVXDaemonCompanionRequests::endSessionWithDataMessageContext(const std::optional<std::string>& uniqueID,
                                                                  const std::optional<hvx::Data>& data,
                                                                  const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "endSessionWithData %@ (data length %lu)", sessionRequestsText(uniqueID),
        static_cast<unsigned long>(data ? data->size() : 0));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionPrivateEntitlement,
          "%@ - Could not find session with uniqueID %@ to end session with data, ignoring...")) {
    session->endSessionWithData(data);
  }
}

void HVXDaemonCompanionRequests::sendSessionMessageToSessionMessageContext(const std::optional<hvx::Data>& message,
                                                                           const std::optional<std::string>& uniqueID,
                                                                           const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "sendSessionMessage %@ to session %@ with context %@",
        sessionRequestsLength(message), sessionRequestsText(uniqueID), std::string("client"));
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionPrivateEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to send message to, ignoring...")) {
    session->sendSessionMessage(message);
  }
}

void HVXDaemonCompanionRequests::setAudioEnabledForSessionWithUniqueIDMessageContext(
    bool enabled, const std::optional<std::string>& uniqueID, const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "setAudioEnabled:forSessionWithUniqueID %@ %@", sessionRequestsText(uniqueID),
        std::string(sessionRequestsFlag(enabled)));
  if (std::shared_ptr<HVXDSession> session =
          sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                 "%@ - Could not find session with uniqueID %@ to set audio enabled, ignoring...")) {
    session->setAudioEnabled(enabled);
  }
}

void HVXDaemonCompanionRequests::setMutedForSessionWithUniqueIDMessageContext(bool muted,
                                                                              const std::optional<std::string>& uniqueID,
                                                                              const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "setMuted:forSessionWithUniqueID %@ %@", sessionRequestsText(uniqueID),
        std::string(sessionRequestsFlag(muted)));
  if (std::shared_ptr<HVXDSession> session =
          sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                 "%@ - Could not find session with uniqueID %@ to set muted, ignoring...")) {
    session->setMuted(muted);
  }
}

void HVXDaemonCompanionRequests::setPreferencesForSessionWithUniqueIDMessageContext(
    const std::optional<hvx::ValueDictionary>& preferences, const std::optional<std::string>& uniqueID,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "setPreferences:forSessionWithUniqueID %@ %@", sessionRequestsText(uniqueID),
        preferences ? hvx::Value(*preferences) : hvx::Value());
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to set preferences, ignoring...")) {
    session->setPreferences(preferences.value_or(hvx::ValueDictionary{}));
  }
}

void HVXDaemonCompanionRequests::setInviteTimetoutForSessionWithUniqueIDMessageContext(
    int64_t timeout, const std::optional<std::string>& uniqueID, const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "setInviteTimeout:forSessionWithUniqueID %@ %ld", sessionRequestsText(uniqueID),
        static_cast<long>(timeout));
  if (auto session = sessionRequestsSession(
          uniqueID, context, kHVXSessionEntitlement,
          "%@ - Could not find session with uniqueID %@ to set invite timeout, ignoring...")) {
    session->setInviteTimeout(timeout);
  }
}

void HVXDaemonCompanionRequests::acknowledgeSessionIDClientIDMessageContext(const std::optional<std::string>& uniqueID,
                                                                            const std::optional<std::string>& clientID,
                                                                            const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kSessionRequestsDaemonLog, "acknowledge sessionID: %@ clientID: %@", sessionRequestsText(uniqueID),
        sessionRequestsText(clientID));
  // Any client entitled for the session's service may take the session over.
  if (auto session = sessionRequestsSession(uniqueID, context, kHVXSessionEntitlement,
                                            "%@ - Could not find session with uniqueID %@ to acknowledge, ignoring...")) {
    session->setClientID(clientID);
    sessionRequestsNameClientProcess(session, context);
  }
}

}  // namespace hvx::requests
