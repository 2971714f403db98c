// The client channel belongs to a part of the session built on its own; until it lands these
// answer as a session without one: no client channel is registered, and the global link's
// datagrams reach no client (each is taken, as a session without a client channel takes it).
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"

namespace hvx::sessions {

void HVXDSession::_registerClientChannel() { logNotYetAvailable("HVXDSession", "_registerClientChannel"); }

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
