#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HVXAgent/tunneldelivery/api/HVXOTRSession.h"
#include "platform/instances/SharedInstance.h"

class CRNPublicIdentity;

// The daemon's one OTR session controller as the rest of the daemon sees it; created on first
// use.
class HVXOTRController : public hvx::SharedInstance<HVXOTRController> {
 public:
  virtual ~HVXOTRController() = default;

  // Restarts negotiation with the default paired device for every suspended session that is
  // neither negotiating nor ready; no result. Any queue (the controller takes its own mutex).
  virtual void resumeSessionNegotiation() = 0;

  // Suspends the negotiation of the session of `token` (telling the paired device unless it was
  // the one that asked). The default answers as a controller with no sessions: nothing to do.
  // Any queue.
  virtual void suspendSessionNegotiationAskedByPairedDevice(const std::string& /*token*/,
                                                           bool /*askedByPairedDevice*/) {}

  // Drops every cached session, on the main queue (returns at once); and ends every session so
  // that each negotiates anew with the paired device that is active next. The defaults answer as
  // a controller with no sessions: nothing to do. Any queue.
  virtual void removeAllCachedSessionsFromMainQueue() {}
  virtual void resetAllSessions() {}

  // The session of an OTR session token: the cached one, else one rebuilt from the token's
  // stored session key (a stored key that no longer parses is removed); null when the token is
  // empty or neither exists. Any queue.
  virtual std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string& token) = 0;
  // The default paired device's public message-protection identity of a data-protection class,
  // built from the pairing manager's key of that class (1 class A, 0 class C, any other the
  // general key); null when the key is missing or refused (logged with the class). Any queue.
  virtual std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(
      uint32_t dataProtectionClass) = 0;
};
