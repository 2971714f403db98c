#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/otr/HVXCryptoneOTRSession.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRNegotiationChannel.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRSessionInfo.h"
#include "platform/crypto/CRNError.h"
#include "platform/value/Data.h"

class CRNFullIdentity;
class QLTimer;

namespace hvx::tunneldelivery {

// The owner of the OTR sessions with the default paired device: a record per session token, the
// callbacks the priority connections registered, the cache of live sessions (rebuilt from the
// key storage and stored there on every change, so a session survives a restart) and the
// paired device's public identities.
//
// Lock order: the session-cache lock (recursive), then the record lock (`lock_`, not
// recursive), then the key storage's lock; the cache lock is never taken while `lock_` is held,
// and while holding `lock_` the controller only queues work. The readiness lock is a leaf: taken
// last, under any of them, and nothing is called while it is held.
class HVXOTRController final : public ::HVXOTRController, public std::enable_shared_from_this<HVXOTRController> {
 public:
  // What the controller works with: the key storage its sessions are stored in (null: the
  // shared one), and the public key the pairing manager keeps for the active paired device of
  // class 0 (C), 1 (A) or 2 (D).
  struct Environment {
    std::shared_ptr<::HVXOTRKeyStorage> keyStorage;
    std::function<std::optional<hvx::Data>(uint32_t dataProtectionClass)> pairedDevicePublicKeyForClass;
    // This device's message-protection identity of a class (null: the registration key
    // manager's), the class of a push topic or none without a service (null: the service
    // controller's), where negotiation packets go (null: the tunnel controller) and how a
    // session is made (null: the library's; tests make it fail).
    std::function<std::shared_ptr<CRNFullIdentity>(uint32_t dataProtectionClass)> ownIdentityForClass;
    std::function<std::optional<uint32_t>(const std::string& topic)> dataProtectionClassOfTopic;
    std::shared_ptr<HVXOTRNegotiationChannel> negotiationChannel;
    std::function<std::shared_ptr<CRNOTRSession>(const std::shared_ptr<CRNFullIdentity>&,
                                                 const std::shared_ptr<CRNPublicIdentity>&, CRNError*)>
        createSession;
  };
  // The first restart after a failure waits this long; each further one of the token twice as
  // long, up to the cap; a completed negotiation resets the token's wait.
  static constexpr double kFirstRestartDelay = 1.0;
  static constexpr double kMaximumRestartDelay = 30.0;
  // The daemon's: the shared key storage and pairing manager.
  static Environment processEnvironment();

  static std::shared_ptr<HVXOTRController> create(Environment environment);
  explicit HVXOTRController(Environment environment);
  ~HVXOTRController() override;

  // Records.
  void setupNewSessionInfoWithToken(const std::string& token) override;
  void setSessionReady(const std::string& token) override;
  double sessionStartTimeWithToken(const std::string& token) override;
  void setSessionNegotiationStart(const std::string& token) override;
  void setSessionNegotiationComplete(const std::string& token) override;
  void resetAllSessions() override;
  bool isSessionNegotiating(const std::string& token) override;
  bool isSessionReady(const std::string& token) override;
  uint32_t sessionNegotiationCount(const std::string& token) override;
  bool isSessionSuspended(const std::string& token);
  bool hasNegotiationTimer(const std::string& token);

  // Callbacks.
  void addOTRSessionBlockSessionBlockKey(int32_t blockType, HVXOTRSessionBlock block,
                                         const HVXOTRSessionBlockKey& key) override;
  void performOTRSessionBlockToken(int32_t blockType, const std::string& token) override;

  // Sessions.
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string& token) override;
  // The cached session of the token, or null; nothing is rebuilt.
  std::shared_ptr<HVXCryptoneOTRSession> _cachedSessionForToken(const std::string& token);
  // Caches the session (null removes the entry); nothing for an empty token.
  void _cacheSessionToken(const std::shared_ptr<HVXCryptoneOTRSession>& session, const std::string& token);
  void serializeSessionToken(const std::shared_ptr<CRNOTRSession>& session, const std::string& token) override;
  void removeAllCachedSessionsFromMainQueue() override;
  // Answered from what the controller last saw of the token's session (kept up to date each time
  // a session is cached, stored or dropped) without waiting; a token without a session seen is
  // looked up on the encryption queue of its priority while the caller waits, except on the
  // transport thread, which gets NO and has the lookup made for the next call.
  bool hasMessagableOTRSessionForToken(const std::string& token) override;
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(
      uint32_t dataProtectionClass) override;

  // Negotiation with the default paired device (HVXOTRNegotiation.cpp). Starting and processing
  // queue their work on the encryption queue of the token's priority and return at once.
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string& deviceID,
                                                                   const std::string& token, bool reset,
                                                                   std::function<void(int32_t)> errorHandler) override;
  void processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>& data,
                                                                const std::string& deviceUniqueID,
                                                                const std::optional<std::string>& token,
                                                                uint32_t negotiationCount) override;
  void resumeSessionNegotiation() override;
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool askedByPairedDevice) override;
  // The wait of the token's next restart after a failure (0: none has failed since the last
  // completion), and whether a restart is waiting.
  double restartDelayForToken(const std::string& token);
  bool hasPendingRestart(const std::string& token);

  // Test hooks: a callback kept in the token's record (stored from the encryption queue of the
  // token's priority) and the report it receives.
  void setOTRTestBlockFromCompletionBlockToken(HVXOTRTestBlock block, const std::string& token) override;
  HVXOTRTestBlock copyOTRTestBlock(const std::string& token);
  void _reportOTRTestResultSetupTimeResult(const std::string& token, double setupTime, int32_t result);

  // Tests: runs `change` on the token's record (created when missing) under the record lock.
  void changeSessionInfoForTesting(const std::string& token, const std::function<void(HVXOTRSessionInfo&)>& change);

 private:
  void _onQueueStartOTRNegotiation(const std::string& deviceID, const std::string& token, bool reset,
                                   const std::function<void(int32_t)>& errorHandler);
  void _kickoffOTRNegotiationWithDeviceTokenNegotiationData(const std::string& deviceID, const std::string& token,
                                                            const std::vector<uint8_t>& packet);
  void _onQueueProcessNegotiationData(const std::vector<uint8_t>& packet, const std::string& deviceID,
                                      const std::string& token, uint32_t receivedCount);
  // A failure's restart (reset, no error callback), after the token's back-off wait.
  void _restartNegotiationAfterFailure(const std::string& deviceID, const std::string& token);
  // The token's class, or none (logged) when the token names none.
  std::optional<uint32_t> _dataProtectionClassOfToken(const std::string& token);
  std::shared_ptr<CRNFullIdentity> _ownIdentityForClass(uint32_t dataProtectionClass);
  std::shared_ptr<CRNOTRSession> _createSession(const std::shared_ptr<CRNFullIdentity>& own,
                                                const std::shared_ptr<CRNPublicIdentity>& peer, CRNError* error);
  void _completeNegotiation(const std::string& token, const std::shared_ptr<HVXCryptoneOTRSession>& session);
  std::shared_ptr<HVXOTRNegotiationChannel> negotiationChannel() const;
  void _performOnEncryptionQueue(const std::string& token, std::function<void()> work);

  // The token's record, created when missing. Caller holds lock_.
  std::shared_ptr<HVXOTRSessionInfo> recordLocked(const std::string& token);
  // The token's record or null. Caller holds lock_.
  std::shared_ptr<HVXOTRSessionInfo> findRecordLocked(const std::string& token) const;
  std::shared_ptr<::HVXOTRKeyStorage> keyStorage() const;

  const Environment environment_;
  std::mutex lock_;  // the records and the callback tables
  std::map<std::string, std::shared_ptr<HVXOTRSessionInfo>> sessionInfoToToken_;
  std::map<HVXOTRSessionBlockKey, HVXOTRSessionBlock> priorityToCompletionBlocks_;
  std::map<HVXOTRSessionBlockKey, HVXOTRSessionBlock> priorityToTimeoutBlocks_;
  struct RestartState {
    double delay = 0;
    std::shared_ptr<QLTimer> timer;
  };
  std::map<std::string, RestartState> restarts_;  // under lock_
  std::recursive_mutex storageLock_;  // the session cache
  std::map<std::string, std::shared_ptr<HVXCryptoneOTRSession>> sessionStorage_;
  std::mutex readinessLock_;
  std::map<std::string, bool> messagable_;  // under readinessLock_: the token's session is ready for messages
  void _setMessagable(const std::string& token, bool ready, bool overwrite);
  // The lookup behind hasMessagableOTRSessionForToken, on the token's encryption queue.
  bool _lookUpMessagable(const std::string& token);
};

}  // namespace hvx::tunneldelivery
