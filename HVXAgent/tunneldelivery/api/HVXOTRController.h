#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRSession.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"

class CRNPublicIdentity;
class CRNOTRSession;

// The kinds of OTR session callback a priority connection registers.
inline constexpr int32_t kHVXOTRSessionBlockCompletion = 1;  // a negotiation completed or a usable session was found
inline constexpr int32_t kHVXOTRSessionBlockTimeout = 2;     // a negotiation timed out

// The key a callback is registered under: a connection ID (named session tokens) or a message
// priority (every other token).
using HVXOTRSessionBlockKey = std::variant<std::string, int32_t>;
// A registered callback; called with the token, on the daemon queue of the token's priority.
using HVXOTRSessionBlock = std::function<void(const std::string& token)>;

// The daemon's one OTR session controller as the rest of the daemon sees it; created on first
// use.
class HVXOTRController : public hvx::SharedInstance<HVXOTRController> {
 public:
  virtual ~HVXOTRController() = default;

  // Restarts negotiation with the default paired device for every suspended session that is
  // neither negotiating nor ready; no result. Any queue (the controller takes its own mutex).
  virtual void resumeSessionNegotiation() = 0;

  // Suspends the negotiation of the session of `token` (telling the paired device unless it was
  // the one that asked). Any queue.
  virtual void suspendSessionNegotiationAskedByPairedDevice(const std::string& token,
                                                           bool askedByPairedDevice) = 0;

  // Starts the OTR negotiation of `token` with the default paired device when it has no usable
  // session (`reset`: even when it has one); `errorHandler`, when given, is called with 1 when
  // the token's data-protection class is unavailable. Returns at once. Any queue.
  virtual void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
      const std::string& deviceID, const std::string& token, bool reset,
      std::function<void(int32_t)> errorHandler) = 0;

  // Keeps `block` for the token's next negotiation result (token, error or none, set-up time in
  // seconds); stored from the encryption queue of the token's priority.
  virtual void setOTRTestBlockFromCompletionBlockToken(
      std::function<void(const std::string&, const std::optional<HVXError>&, double)> block,
      const std::string& token) = 0;

  // Negotiation data the paired device sent over its control channel for the session of `token`.
  // Any queue.
  virtual void processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>& data,
                                                                        const std::string& deviceUniqueID,
                                                                        const std::optional<std::string>& token,
                                                                        uint32_t negotiationCount) = 0;

  // Drops every cached session, on the main queue (returns at once); and ends every session so
  // that each negotiates anew with the paired device that is active next. Any queue.
  virtual void removeAllCachedSessionsFromMainQueue() = 0;
  virtual void resetAllSessions() = 0;

  // ---- session records, one per token; any queue ----
  // An existing record returns to idle (suspension and count kept); a missing one is created.
  virtual void setupNewSessionInfoWithToken(const std::string& token) = 0;
  // Marks the record ready unless it is negotiating (a missing one is created ready).
  virtual void setSessionReady(const std::string& token) = 0;
  // The monotonic time the running negotiation started; 0 without one.
  virtual double sessionStartTimeWithToken(const std::string& token) = 0;
  // Starts a numbered negotiation with its 30-second timer, unless one is running.
  virtual void setSessionNegotiationStart(const std::string& token) = 0;
  // Ends the running negotiation; runs the completion callbacks unless the record was ready.
  virtual void setSessionNegotiationComplete(const std::string& token) = 0;
  virtual bool isSessionNegotiating(const std::string& token) = 0;
  virtual bool isSessionReady(const std::string& token) = 0;
  virtual uint32_t sessionNegotiationCount(const std::string& token) = 0;

  // ---- callbacks; any queue ----
  // Registers `block` for the kind (kHVXOTRSessionBlock...) under `key`, replacing an earlier
  // one; an unknown kind or a missing block stores nothing.
  virtual void addOTRSessionBlockSessionBlockKey(int32_t blockType, HVXOTRSessionBlock block,
                                                 const HVXOTRSessionBlockKey& key) = 0;
  // Queues the token's callback of the kind on the daemon queue of the token's priority.
  virtual void performOTRSessionBlockToken(int32_t blockType, const std::string& token) = 0;

  // ---- sessions ----
  // The session of an OTR session token: the cached one, else one rebuilt from the token's
  // stored session key (a stored key that no longer parses is removed); null when the token is
  // empty or neither exists. Any queue.
  virtual std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string& token) = 0;
  // Caches `session` for the token and stores its serialisation; null drops both. Any queue.
  virtual void serializeSessionToken(const std::shared_ptr<CRNOTRSession>& session, const std::string& token) = 0;
  // Whether the token has a session ready for messages; waits for the encryption queue of the
  // token's priority (inline on it). Any queue but another encryption queue.
  virtual bool hasMessagableOTRSessionForToken(const std::string& token) = 0;
  // The default paired device's public message-protection identity of a data-protection class,
  // built from the pairing manager's key of that class (1 class A, 0 class C, any other the
  // general key); null when the key is missing or refused (logged with the class). Any queue.
  virtual std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(
      uint32_t dataProtectionClass) = 0;
};
