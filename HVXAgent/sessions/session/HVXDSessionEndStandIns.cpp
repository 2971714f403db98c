// The session's end, start and socket as the invitation flow needs them until the session
// sockets and teardown are built: the end records its reason and stops the timers without a
// socket, link, notice or metric; the start sets the state; no socket is opened. The teardown
// replaces this file.
#include <memory>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"

namespace hvx::sessions {

namespace {

// The first packet-loss check of a started session.
constexpr double kSessionStandInsFirstPacketLossCheck = 15;

void sessionStandInsRecomputeCriticalReliability() {
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
}

}  // namespace

void HVXDSession::_endSessionWithReason(uint32_t reason) {
  hvx::logDefault(kSessionLog, "Ending session %@ with reason %u", uniqueID_, reason);
  endDate_ = platform::Clock::now();
  _clearAllTimers();
  reason_ = reason;
  state_ = kStateEnded;
  sessionStandInsRecomputeCriticalReliability();
}

void HVXDSession::endSession() { logNotYetAvailable("HVXDSession", "endSession"); }

void HVXDSession::cleanupSession() {
  _clearAllTimers();
  logNotYetAvailable("HVXDSession", "cleanupSession");
}

void HVXDSession::_endQuietly() {
  _clearAllTimers();
  if (state_ == kStateEnded) return;
  hvx::logDefault(kSessionLog, "Ending session %@ quietly", uniqueID_);
  state_ = kStateEnded;
  if (startedUDPGlobalLink_) {
    startedUDPGlobalLink_ = false;
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance())
      tunnel->stopUDPGlobalLinkForDevice(uniqueID_);
  }
  _cleanupSessionConnection();
}

void HVXDSession::sessionStartWithSocketDescriptor(int /*socketDescriptor*/) {
  _clearAllTimers();
  state_ = kStateStarted;
  startDate_ = platform::Clock::now();
  if (_supportsReinitiate()) _setPacketLossTimer(kSessionStandInsFirstPacketLossCheck);
}

void HVXDSession::openSocketToDevice(const std::string& /*deviceID*/) {
  logNotYetAvailable("HVXDSession", "openSocketToDevice");
}

hvx::ValueDictionary HVXDSession::_getTrexaAllocateOptions() const { return hvx::ValueDictionary(); }

void HVXDSession::_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(
    const std::optional<hvx::ValueDictionary>& options, const std::optional<hvx::Data>& context, bool declineOnError,
    const std::optional<hvx::Data>& connectionData) {
  std::optional<hvx::ValueDictionary> message = invitationMessage(options, context, declineOnError, connectionData);
  if (!message) return;
  _sendMessageToDestinationsWithCommand(*message, inviteDestinations_, kCommandInvitation);
}

void HVXDSession::_registerClientChannel() { logNotYetAvailable("HVXDSession", "_registerClientChannel"); }

}  // namespace hvx::sessions
