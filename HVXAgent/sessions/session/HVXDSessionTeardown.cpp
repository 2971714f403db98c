// How a session ends: with a reason, at the client's word (END with its data), at the controller's
// clean-up without END, and the teardown they share; the two durations the reports carry.
#include <memory>
#include <string>

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/sessions/api/HVXSessionDeliveryPeers.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::sessions {

namespace {

constexpr uint32_t kSessionTeardownInitiatorEnded = 11;
constexpr uint32_t kSessionTeardownReceiverEnded = 12;

void sessionTeardownUpdateCriticalReliability() {
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
}

}  // namespace

void HVXDSession::_endSessionWithReason(uint32_t reason) {
  platform::assertMainQueue();
  endDate_ = platform::Clock::now();
  _clearAllTimers();
  if (isLegacy_) submitQMTMetricsForHVXSessionWithEndReason(reason);
  // A second end keeps the newer reason; its teardown tells the clients nothing again.
  reason_ = reason;
  _endSession();
}

void HVXDSession::endSession() {
  platform::assertMainQueue();
  _endSessionWithReason(isInitiator_ ? kSessionTeardownInitiatorEnded : kSessionTeardownReceiverEnded);
}

void HVXDSession::endSessionWithData(const std::optional<hvx::Data>& data) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "Ending session with data");
  state_ = kStateEnded;
  const hvx::ValueDictionary message = endMessage(data);
  hvx::logDefault(kSessionLog, "Sending END to %@, %@ <%@>", QLLoggingStringForArray(destinations_), uniqueID_,
                  hvx::Value(message));
  _sendMessageWithCommand(message, kCommandEnd);
  if (isLegacy_) {
    _endSessionWithReason(kSessionTeardownInitiatorEnded);
    return;
  }
  _clearAllTimers();
  _setEndSessionTimeoutTimer();
}

void HVXDSession::_endSession() {
  hvx::logDefault(kSessionLog, "Ending session");
  if (isLegacy_) {
    if (connection_) connection_->stopConnection();
    _cleanupSocketPairConnection();
    _notifyClientsSessionStopped();
    _cleanupTrexaSession();
  } else {
    closeSocketToDevice(uniqueID_);
    closeSocketToDevice(std::string(kHVXDefaultPairedDeviceID));
    std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
    if (enableTrexa_) {
      _cleanupTrexaSession();
    } else if (tunnel) {
      tunnel->stopUDPGlobalLinkForDevice(uniqueID_);
    }
    if (clientType_ == kClientTypePhoneVelith) {
      const std::string sessionID = uniqueID_;
      platform::Queue::main().after(kPhoneVelithPeerRemovalDelay, [sessionID] {
        if (std::shared_ptr<::HVXSessionDeliveryPeers> peers = ::HVXSessionDeliveryPeers::sharedInstance()) {
          peers->velithSessionEnded(sessionID);
        }
      });
    }
  }
  state_ = kStateEnded;
  sessionDuration_ = currentSessionDuration();
  connectDuration_ = currentConnectDuration();
  submitQMTMetricsForHVXSessionCompleted();
  sessionTeardownUpdateCriticalReliability();
}

void HVXDSession::cleanupSession() {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "Cleanup session: %@", uniqueID_);
  // A session cleaned up before it ended was ended by this device; its clients hear so below.
  if (!endTold_ && reason_ == 0) {
    reason_ = isInitiator_ ? kSessionTeardownInitiatorEnded : kSessionTeardownReceiverEnded;
  }
  state_ = kStateEnded;
  if (isLegacy_) {
    _cleanupSessionConnection();
    _clearAllTimers();
    _cleanupSocketPairConnection();
    _notifyClientsSessionStopped();
  } else {
    closeSocketToDevice(uniqueID_);
    closeSocketToDevice(std::string(kHVXDefaultPairedDeviceID));
    if (enableTrexa_) {
      _cleanupTrexaSession();
    } else if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      tunnel->stopUDPGlobalLinkForDevice(uniqueID_);
    }
  }
  sessionTeardownUpdateCriticalReliability();
  if (std::shared_ptr<::HVXClientChannelManager> channels = ::HVXClientChannelManager::sharedInstance()) {
    channels->unregisterClientChannelDestination("session:" + uniqueID_);
  }
}

// A date of 0 means not set. Started at 100 and ended at 160 gives 60; with no end date yet, the
// value grows with the clock.
double HVXDSession::currentSessionDuration() const {
  if (startDate_ == 0) return 0;
  return (endDate_ != 0 ? endDate_ : platform::Clock::now()) - startDate_;
}

// Connecting from 95 and started at 100 gives 5. A session that never started is measured up to
// now.
double HVXDSession::currentConnectDuration() const {
  if (startConnectingDate_ == 0) return 0;
  return (startDate_ != 0 ? startDate_ : platform::Clock::now()) - startConnectingDate_;
}

}  // namespace hvx::sessions
