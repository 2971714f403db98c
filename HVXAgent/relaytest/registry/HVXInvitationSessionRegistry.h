#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/relay/api/HVXRelayTestInvitations.h"
#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

class PXMessageDelivery;

namespace platform {
class Timer;
}

namespace hvx::relaytest {

class HVXDInvitationSession;

// The relay-test invitation sessions: creates, finds, re-keys and removes them by conference ID
// in a table of its own (a key that names a real-time session of the session controller is
// refused), routes each of the eight invitation pushes to its conference's session
// (an initiate for the addressed account creates one), and keeps the accounts' conference peer
// maps. A session that an incoming initiate made is ended and removed after 1800 s without a
// push for it, and an account holds at most 4 such sessions. Main queue.
class HVXInvitationSessionRegistry final : public ::HVXRelayTestInvitations,
                                           public HVXInvitationPushHandlerListener,
                                           public std::enable_shared_from_this<HVXInvitationSessionRegistry> {
 public:
  // Loads the device's registration private key; false with *needsMigration while the
  // credential store awaits its migration.
  using KeyPairLoader = std::function<bool(hvx::crypto::KeyRef* privateKey, bool* needsMigration)>;
  // This device's invitation push token, when it has one.
  using PushTokenSource = std::function<std::optional<hvx::Data>()>;

  static constexpr size_t kMaxIncomingSessionsPerAccount = 4;
  static constexpr double kIncomingSessionIdleSeconds = 1800;

  // Without a token source the push handler of RelayTestInvitationPushes is asked.
  static std::shared_ptr<HVXInvitationSessionRegistry> create(KeyPairLoader keyPairLoader,
                                                              PushTokenSource pushTokenSource = nullptr);
  ~HVXInvitationSessionRegistry() override;

  // ---- the registry ----
  std::shared_ptr<::HVXDInvitationSession> setupNewInvitationSessionWithAccountDestinationsUniqueID(
      const std::optional<std::string>& conferenceID, const std::vector<std::string>& destinations,
      const std::string& uniqueID) override;
  std::shared_ptr<::HVXDInvitationSession> invitationSessionWithConferenceID(const std::string& conferenceID) override;
  void updateInvitationSessionWithNewConferenceID(const std::string& oldConferenceID,
                                                  const std::string& newConferenceID) override;
  void removeInvitationSessionWithConferenceID(const std::string& conferenceID) override;
  void setCalleeLink(std::shared_ptr<HVXRelayTestLink> link) override { calleeLink_ = std::move(link); }
  const std::shared_ptr<HVXRelayTestLink>& calleeLink() const { return calleeLink_; }
  // The session under the key, or null (no warning).
  std::shared_ptr<HVXDInvitationSession> sessionForKey(const std::string& conferenceID) const;
  // The keys of sessions an incoming initiate made, with their account.
  const std::map<std::string, std::string>& incomingSessionAccounts() const { return incomingAccounts_; }
  // The keys this registry stored, in key order.
  const std::set<std::string>& sessionKeys() const { return sessionKeys_; }
  const std::map<std::string, std::shared_ptr<HVXDInvitationSession>>& sessions() const { return sessions_; }

  // ---- the pushes ----
  bool implementsInvitationPushCommand(HVXInvitationPushCommand) const override { return true; }
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments&) override;
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments&) override;
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments&) override;
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments&) override;
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments&) override;
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments&) override;
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments&) override;
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments&) override;

  // ---- what the sessions reach ----
  HVXConferencePeerMaps& peerMaps() { return peerMaps_; }
  std::optional<hvx::Data> pushToken() const;
  // The session controller's invitation delivery, or null.
  std::shared_ptr<PXMessageDelivery> messageDelivery() const;
  bool copyPrivateKey(hvx::crypto::KeyRef* privateKey, bool* needsMigration) const;
  // Whether the account may be asked to register again for a delivery result now: once per
  // account in kHVXInvitationReregisterIntervalSeconds (monotonic clock); true records the time.
  bool takeReregistrationSlotForAccount(const std::string& uniqueID);

 private:
  HVXInvitationSessionRegistry(KeyPairLoader keyPairLoader, PushTokenSource pushTokenSource);
  // The session of a push's conference, its idle timer re-armed; null (logged) when none.
  std::shared_ptr<HVXDInvitationSession> routedSession(const HVXInvitationField& sessionToken,
                                                       const std::optional<std::string>& missingLogName);
  void trackIncomingSession(const std::string& key, const std::string& accountUniqueID);
  void touchIncomingSession(const std::string& key);
  void expireIncomingSession(const std::string& key);
  size_t incomingSessionCount(const std::string& accountUniqueID) const;

  KeyPairLoader keyPairLoader_;
  PushTokenSource pushTokenSource_;
  HVXConferencePeerMaps peerMaps_;
  std::map<std::string, std::shared_ptr<HVXDInvitationSession>> sessions_;
  // Key order: the walks are the same every run.
  std::set<std::string> sessionKeys_;
  std::map<std::string, std::string> incomingAccounts_;
  std::map<std::string, std::shared_ptr<platform::Timer>> idleTimers_;
  std::map<std::string, double> lastReregistration_;
  std::shared_ptr<HVXRelayTestLink> calleeLink_;
};

// The lookup key of a push's conference: the session token's hex text; empty when the token is
// missing or not bytes.
std::string HVXInvitationConferenceKey(const HVXInvitationField& sessionToken);

// Makes HVXRelayTestInvitations the registry (with `keyPairLoader`) and RelayTestInvitationPushes
// with the registry as its delegate.
void installRelayTestInvitationsFactories(HVXInvitationSessionRegistry::KeyPairLoader keyPairLoader);

}  // namespace hvx::relaytest
