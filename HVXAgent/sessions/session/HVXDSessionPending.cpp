// The session timers and the client channel belong to parts of the session built on their own;
// until they land these answer as a session without them: no timer is armed or cleared, no
// session re-initiates, no client channel is registered, and the global link's datagrams reach
// no client (each is taken, as a session without a client channel takes it).
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"

namespace hvx::sessions {

void HVXDSession::_clearAllTimers() {}

void HVXDSession::_setPacketLossTimer(double /*seconds*/) {}

void HVXDSession::_setEndSessionTimeoutTimer() {}

void HVXDSession::_setInvitationTimeoutTimer() {}

bool HVXDSession::_supportsReinitiate() const { return false; }

void HVXDSession::_registerClientChannel() {}

void HVXDSession::linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID& deviceUniqueID,
                                                       const OptionalID& cbuuid) {
  hvx::logDefault(kSessionLog, "<%@> link didConnectForDeviceUniqueID:%@ cbuuid:%@", uniqueID_,
                  deviceUniqueID.value_or("(null)"), cbuuid.value_or("(null)"));
}

void HVXDSession::linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&,
                                                          const OptionalID& deviceUniqueID, const OptionalID& cbuuid) {
  hvx::logDefault(kSessionLog, "<%@> link didDisconnectForDeviceUniqueID:%@ cbuuid:%@", uniqueID_,
                  deviceUniqueID.value_or("(null)"), cbuuid.value_or("(null)"));
}

bool HVXDSession::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                              const OptionalID&, const OptionalID&) {
  if (!useTXDirectly_ && clientType_ != kClientTypeCalling) {
    hvx::logDefault(kSessionLog, "<%@> need a client channel to receive packet", uniqueID_);
  }
  return true;
}

}  // namespace hvx::sessions
