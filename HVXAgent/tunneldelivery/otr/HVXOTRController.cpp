/*
 * Keeps a negotiation record for each token, caches the library sessions and remembers whether
 * each one is ready for messages. A record is set up, started and then completed or timed out, and
 * the matching callback runs on the queue of the token's priority. Sessions are sought in memory
 * first and then rebuilt from key storage, while serializeSessionToken updates both. lock_ guards
 * records and callback tables, storageLock_ the sessions and readinessLock_ the remembered
 * answers. storageLock_ is the outer lock: the other two are taken while it is held, so code
 * holding either of them must not take it.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"

#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::tunneldelivery {
namespace {

constexpr hvx::LogHandle kOTRControllerLog = OSLogHandleForTransportCategory("OTRController");
// The largest negotiation count. The count after it is 1 and not 0, because 0 is what
// sessionNegotiationCount returns for a token without a record.
constexpr uint32_t kOTRControllerCountLimit = 0x7FFFFFFF;

const void* otrControllerAddress(const std::shared_ptr<HVXCryptoneOTRSession>& session) {
  return static_cast<const void*>(session.get());
}

// Used for logging only. The key holds either a connection ID or a priority number, so when it is
// not a string the int32_t alternative must be the one in place; std::get would throw otherwise.
std::string otrControllerBlockKeyDescription(const HVXOTRSessionBlockKey& key) {
  if (const std::string* id = std::get_if<std::string>(&key)) return *id;
  return std::to_string(std::get<int32_t>(key));
}

}  // namespace

// Binds the controller to the daemon's shared objects. Each function looks its singleton up when
// it is called, so the environment can be built before those objects exist, and a missing one
// gives nullopt or null instead of a crash. keyStorage is left unset here, which makes
// keyStorage() use the shared storage.
HVXOTRController::Environment HVXOTRController::processEnvironment() {
  Environment environment;
  environment.pairedDevicePublicKeyForClass = [](uint32_t dataProtectionClass) -> std::optional<hvx::Data> {
    std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
    if (!pairing) return std::nullopt;
    if (dataProtectionClass == kHVXDataProtectionClassA) return pairing->pairedDevicePublicClassAKey();
    if (dataProtectionClass == kHVXDataProtectionClassC) return pairing->pairedDevicePublicClassCKey();
    return pairing->pairedDevicePublicKey();
  };
  environment.ownIdentityForClass = [](uint32_t dataProtectionClass) -> std::shared_ptr<CRNFullIdentity> {
    std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
    return keys ? keys->latestCopyCryptoneIdentityForDataProtectionClass(dataProtectionClass) : nullptr;
  };
  environment.dataProtectionClassOfTopic = [](const std::string& topic) -> std::optional<uint32_t> {
    std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
    if (!services) return std::nullopt;
    ::HVXDServiceController::ServicePointer service = services->serviceWithPushTopic(topic);
    // A topic without a service has no class. Nullopt keeps that case apart from a service whose
    // class is a real value.
    if (!service) return std::nullopt;
    return service->dataProtectionClass();
  };
  environment.negotiationChannel = HVXOTRNegotiationChannel::tunnelControllerChannel();
  return environment;
}

std::shared_ptr<HVXOTRController> HVXOTRController::create(Environment environment) {
  // The controller has to be owned by a shared_ptr, because the timeout handler and the queued
  // blocks reach it through weak_from_this. Without such an owner those weak pointers would be
  // empty and the work would be dropped silently.
  return std::make_shared<HVXOTRController>(std::move(environment));
}

HVXOTRController::HVXOTRController(Environment environment) : environment_(std::move(environment)) {}

HVXOTRController::~HVXOTRController() {
  std::lock_guard guard(lock_);
  sessionInfoToToken_.clear();  // the records' timers are cancelled as they go
}

std::shared_ptr<::HVXOTRKeyStorage> HVXOTRController::keyStorage() const {
  // A storage given in the environment wins over the shared one. The result can be null, and
  // callers check for that.
  return environment_.keyStorage ? environment_.keyStorage : ::HVXOTRKeyStorage::sharedInstance();
}

// ---- records ----

std::shared_ptr<HVXOTRSessionInfo> HVXOTRController::findRecordLocked(const std::string& token) const {
  auto found = sessionInfoToToken_.find(token);
  return found == sessionInfoToToken_.end() ? nullptr : found->second;
}

// Finds or creates the record; the caller must already hold lock_. The record receives that same
// lock_, so it must not outlive the controller's lock.
std::shared_ptr<HVXOTRSessionInfo> HVXOTRController::recordLocked(const std::string& token) {
  if (std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token)) return record;
  // The controller owns the record and the record owns this handler, so a strong reference here
  // would keep both alive for good. A timeout that arrives after the controller is gone does
  // nothing.
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  auto record = HVXOTRSessionInfo::initWithToken(token, lock_, [weak](const std::string& timedOut) {
    if (std::shared_ptr<HVXOTRController> self = weak.lock()) {
      self->performOTRSessionBlockToken(kHVXOTRSessionBlockTimeout, timedOut);
    }
  });
  sessionInfoToToken_[token] = record;
  return record;
}

// Puts a token back to idle, creating its record if needed. negotiationCount is left alone, so a
// token that had reached count 5 goes on with 6 at its next start. lastStartTime must be zero
// again, or setSessionNegotiationStart would refuse to begin.
void HVXOTRController::setupNewSessionInfoWithToken(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = recordLocked(token);
  record->isNegotiating = false;
  record->isReady = false;
  record->lastStartTime = 0;
  record->removeNegotiationTimer();
}

void HVXOTRController::setSessionReady(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  // A running negotiation must not be marked ready early, so this has no effect until
  // setSessionNegotiationComplete has cleared isNegotiating. A token without a record passes the
  // test and gets one on the next line.
  if (record && (record->isNegotiating || record->isReady)) return;
  recordLocked(token)->isReady = true;
  QLLog(kOTRControllerLog, "Enable OTR session for %@.", token);
}

// Monotonic seconds, good for measuring elapsed time but not a calendar date. Zero means that
// there is no record or that no start time is set.
double HVXOTRController::sessionStartTimeWithToken(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record ? record->lastStartTime : 0;
}

void HVXOTRController::setSessionNegotiationStart(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  // Starting needs an existing record, so setupNewSessionInfoWithToken or another call that
  // creates one has to come first. A second start during a negotiation is ignored, which keeps the
  // first start time, timer and count.
  if (!record || record->isNegotiating || record->lastStartTime != 0) return;
  // Bit 31 of a count is never set: the negotiation messages use it on the wire.
  const uint32_t next = record->negotiationCount >= kOTRControllerCountLimit ? 1 : record->negotiationCount + 1;
  char count[16];
  std::snprintf(count, sizeof(count), "%08x", next);
  QLLog(kOTRControllerLog, "### OTR session negotiation started for %@, count:%@.", token, count);
  record->isNegotiating = true;
  // A new negotiation withdraws readiness, so isSessionReady answers false until setSessionReady
  // is called again after completion.
  if (record->isReady) {
    record->isReady = false;
    QLLog(kOTRControllerLog, "Disable OTR session for %@.", token);
  }
  record->isSuspended = false;
  record->lastStartTime = HVXMonotonicTimeGetSeconds();
  record->setNegotiationTimer();
  record->negotiationCount = next;
}

void HVXOTRController::setSessionNegotiationComplete(const std::string& token) {
  // Carries the record's readiness out of the locked block, since the callback is started only
  // after lock_ is released; performOTRSessionBlockToken takes lock_ itself.
  bool wasReady = true;
  {
    std::lock_guard guard(lock_);
    std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
    if (!record) return;
    record->isNegotiating = false;
    // Readiness is only read here, not set. Marking the session ready is left to setSessionReady,
    // which accepts the token now that isNegotiating is false.
    wasReady = record->isReady;
    record->isSuspended = false;
    record->lastStartTime = 0;
    record->removeNegotiationTimer();
    QLLog(kOTRControllerLog, "### OTR session negotiation finished for %@.", token);
    restarts_.erase(token);  // a completed token's next failure waits the first delay again
  }
  // A record that was already ready has nobody waiting for this negotiation, so its completion
  // callback is skipped.
  if (!wasReady) performOTRSessionBlockToken(kHVXOTRSessionBlockCompletion, token);
}

void HVXOTRController::resetAllSessions() {
  std::lock_guard guard(lock_);
  QLLog(kOTRControllerLog, "=== Reset All OTR Sessions === ");
  // Only the records go, and with them their counts and test blocks. Cached sessions, remembered
  // answers, stored keys and registered callbacks stay.
  sessionInfoToToken_.clear();
}

bool HVXOTRController::isSessionNegotiating(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record && record->isNegotiating;
}

bool HVXOTRController::isSessionReady(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record && record->isReady;
}

uint32_t HVXOTRController::sessionNegotiationCount(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record ? record->negotiationCount : 0;
}

bool HVXOTRController::isSessionSuspended(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record && record->isSuspended;
}

bool HVXOTRController::hasNegotiationTimer(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record && record->hasNegotiationTimer();
}

// ---- callbacks ----

void HVXOTRController::addOTRSessionBlockSessionBlockKey(int32_t blockType, HVXOTRSessionBlock block,
                                                         const HVXOTRSessionBlockKey& key) {
  if (!block) return;
  // One callback is kept per key and type, so registering again under the same key replaces the
  // earlier one. An empty block was turned away above and therefore cannot be used to unregister.
  std::lock_guard guard(lock_);
  if (blockType == kHVXOTRSessionBlockCompletion) {
    priorityToCompletionBlocks_[key] = std::move(block);
  } else if (blockType == kHVXOTRSessionBlockTimeout) {
    priorityToTimeoutBlocks_[key] = std::move(block);
  } else {
    QLWarn("addOTRSessionBlock: invalid sessionBlock type %d.", blockType);
  }
}

// Runs the callback registered for a token, asynchronously to the record lock. It is looked up by
// the token's connection ID, or by its priority when that ID is empty. A token with a connection
// ID does not fall back to a callback registered for the priority alone.
void HVXOTRController::performOTRSessionBlockToken(int32_t blockType, const std::string& token) {
  const std::string connectionID = HVXOTRConnectionIDFromToken(token);
  const int32_t priority = HVXOTRPriorityFromToken(token);
  const HVXOTRSessionBlockKey key = connectionID.empty() ? HVXOTRSessionBlockKey(priority) : HVXOTRSessionBlockKey(connectionID);
  QLLog(kOTRControllerLog, "Key to find blocks %@", otrControllerBlockKeyDescription(key));
  HVXOTRSessionBlock block;
  {
    std::lock_guard guard(lock_);
    const std::map<HVXOTRSessionBlockKey, HVXOTRSessionBlock>* table = nullptr;
    if (blockType == kHVXOTRSessionBlockCompletion) table = &priorityToCompletionBlocks_;
    if (blockType == kHVXOTRSessionBlockTimeout) table = &priorityToTimeoutBlocks_;
    auto found = table ? table->find(key) : std::map<HVXOTRSessionBlockKey, HVXOTRSessionBlock>::const_iterator();
    // Copied, not moved out, so the registration stays and serves later negotiations too. The copy
    // also stays valid if the callback is replaced before the queue gets to it.
    if (table && found != table->end()) block = found->second;
  }
  if (!block) {
    QLWarn("performOTRSessionBlock found no block for %@ (blockType:%u, Priority:%ld).", token,
           static_cast<uint32_t>(blockType), static_cast<int64_t>(priority));
    return;
  }
  // The priority picks the queue even when the callback was found by connection ID, so a value
  // other than these three has nowhere to run.
  if (priority != 100 && priority != 200 && priority != 300) {
    QLWarn("performOTRSessionBlock found no block for %@ due to invalid priority.", token);
    return;
  }
  // The queues are looked up with the record lock released: nothing is made under it.
  std::shared_ptr<::HVXDaemonPriorityQueueController> queues = ::HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) return;
  QLLog(kOTRControllerLog, "performOTRSessionBlock for %@ (blockType:%d priority:%ld).", token, blockType,
        static_cast<int64_t>(priority));
  // The task owns the callback and the token, because both locals are gone by the time the queue
  // runs it. Exactly one of the three tests below matches, so the task is moved only once.
  platform::Task call = [block = std::move(block), token] { block(token); };
  if (priority == 100) queues->performBlockSyncPriority(std::move(call));
  if (priority == 200) queues->performBlockDefaultPriority(std::move(call));
  if (priority == 300) queues->performBlockUrgentPriority(std::move(call));
}

// ---- sessions ----

std::shared_ptr<HVXCryptoneOTRSession> HVXOTRController::_cachedSessionForToken(const std::string& token) {
  // Callers such as copySessionForToken already hold storageLock_ when they come here, so it has
  // to be a lock that the same thread can take again.
  std::lock_guard guard(storageLock_);
  auto found = sessionStorage_.find(token);
  if (found == sessionStorage_.end()) return nullptr;
  QLLog(kOTRControllerLog, "Found cached session %p: %@ for %@", otrControllerAddress(found->second),
        found->second->description(), token);
  return found->second;
}

// Stores or, for a null session, removes the cached wrapper, and updates the remembered readiness
// in the same step under storageLock_, so that the two do not drift apart. The stored key itself
// is the caller's business.
void HVXOTRController::_cacheSessionToken(const std::shared_ptr<HVXCryptoneOTRSession>& session,
                                          const std::string& token) {
  if (token.empty()) return;
  std::lock_guard guard(storageLock_);
  if (session) {
    QLLog(kOTRControllerLog, "Storing cached session %p (%@) for %@", otrControllerAddress(session),
          session->description(), token);
    sessionStorage_[token] = session;
    // Readiness is taken at the moment of caching. A session that becomes ready later has to be
    // cached again for hasMessagableOTRSessionForToken to notice, which serializeSessionToken
    // does.
    _setMessagable(token, session->isReadyForMessages(), true);
    return;
  }
  // A session leaves the cache only with its stored key.
  _setMessagable(token, false, true);
  auto found = sessionStorage_.find(token);
  if (found == sessionStorage_.end()) return;
  QLLog(kOTRControllerLog, "Removing cached session %p for %@", otrControllerAddress(found->second), token);
  sessionStorage_.erase(found);
}

// Overwriting is for callers that change the cache and so know the current state. Without it an
// existing entry wins: if a lookup found false but a ready session was cached meanwhile, the entry
// stays true.
void HVXOTRController::_setMessagable(const std::string& token, bool ready, bool overwrite) {
  std::lock_guard guard(readinessLock_);
  if (overwrite) {
    messagable_[token] = ready;
  } else {
    messagable_.emplace(token, ready);
  }
}

// Returns the cached session or rebuilds it from its stored key; null means no token, no storage,
// no key or a key that could not be used.
std::shared_ptr<HVXOTRSession> HVXOTRController::copySessionForToken(const std::string& token) {
  if (token.empty()) return nullptr;
  if (std::shared_ptr<HVXCryptoneOTRSession> cached = _cachedSessionForToken(token)) return cached;
  std::shared_ptr<::HVXOTRKeyStorage> storage = keyStorage();  // looked up before the cache lock is taken
  std::lock_guard guard(storageLock_);
  // Checked a second time because another thread may have cached a session between the first look
  // and taking the lock. Without this, two wrappers could exist for one token.
  if (std::shared_ptr<HVXCryptoneOTRSession> cached = _cachedSessionForToken(token)) return cached;
  std::optional<std::vector<uint8_t>> stored = storage ? storage->sessionKeyForToken(token) : std::nullopt;
  if (!stored) return nullptr;
  std::shared_ptr<HVXCryptoneOTRSession> session;
  if (std::shared_ptr<CRNOTRSession> rebuilt = CRNOTRSessionCreateFromData(*stored, nullptr)) {
    session = std::make_shared<HVXCryptoneOTRSession>(std::move(rebuilt), token);
    QLLog(kOTRControllerLog, "Created new session %p using cached key for %@.", otrControllerAddress(session), token);
    // A rebuilt session starts with an idle record. This takes lock_ while storageLock_ is held,
    // which fixes the order of those two locks.
    setupNewSessionInfoWithToken(token);
  } else {
    QLLog(kOTRControllerLog, "CRNOTRSessionCreateFromData failed, remove session key for %@.", token);
    // Bytes that cannot be turned into a session would fail again on every lookup, so the key is
    // dropped. storage cannot be null here, since the bytes came from it.
    storage->removeSessionKeyForToken(token);
  }
  // After a failed rebuild session is null, so this clears the cache entry and remembers the token
  // as not ready. A token without a stored key returned earlier and leaves no such answer.
  _cacheSessionToken(session, token);
  return session;
}

// Saves the session's current state to the cache and the key storage together. A null session or a
// failed serialisation removes both, so an outdated key is not left behind to be rebuilt later.
void HVXOTRController::serializeSessionToken(const std::shared_ptr<CRNOTRSession>& session, const std::string& token) {
  if (token.empty()) {
    QLWarn("serializeSession - token nil for session %p.", static_cast<const void*>(session.get()));
    return;
  }
  std::shared_ptr<::HVXOTRKeyStorage> storage = keyStorage();
  std::lock_guard guard(storageLock_);
  if (!session) {
    QLWarn("serializeSession - NULL session for token %@", token);
    _cacheSessionToken(nullptr, token);
    if (storage) storage->removeSessionKeyForToken(token);
    return;
  }
  std::vector<uint8_t> bytes;
  // Zero is success. The bytes are produced before the cache is touched, so a failure cannot leave
  // a new session cached beside an old key.
  if (CRNOTRSAppendSerialization(session, bytes) != 0) {
    _cacheSessionToken(nullptr, token);
    if (storage) storage->removeSessionKeyForToken(token);
    QLWarn("serializeSession - failed to serialize data for session");
    return;
  }
  QLLog(kOTRControllerLog, "serializeSession - updating session key in store");
  // The cached wrapper of this very session stays, so callers holding it keep the same object.
  std::shared_ptr<HVXCryptoneOTRSession> cached;
  // Compares the library session's address, not its contents. A different library session under
  // the same token gets a new wrapper, while callers with the old wrapper keep the old session.
  if (auto found = sessionStorage_.find(token); found != sessionStorage_.end() && found->second->librarySession() == session) {
    cached = found->second;
  } else {
    cached = std::make_shared<HVXCryptoneOTRSession>(session, token);
  }
  // Needed even when the wrapper is unchanged, because it refreshes the remembered readiness after
  // a handshake step may have changed it.
  _cacheSessionToken(cached, token);
  if (storage) storage->storeSessionKeyToken(bytes, token);
}

void HVXOTRController::removeAllCachedSessionsFromMainQueue() {
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  // Queued weakly, so the sessions are still cached when this call returns, and a controller
  // destroyed in between is left alone.
  platform::Queue::main().async([weak] {
    std::shared_ptr<HVXOTRController> self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->storageLock_);
    self->sessionStorage_.clear();
    // Cleared while storageLock_ is still held. Otherwise a session cached between the two steps
    // could lose its readiness entry while staying in the cache.
    std::lock_guard readiness(self->readinessLock_);
    self->messagable_.clear();  // the stored keys stay: each token is looked up again
  });
}

// Answers from the remembered readiness when there is an entry, which avoids both storage and a
// queue hop. Only an unknown token goes on to a real lookup.
bool HVXOTRController::hasMessagableOTRSessionForToken(const std::string& token) {
  {
    std::lock_guard guard(readinessLock_);
    auto found = messagable_.find(token);
    if (found != messagable_.end()) return found->second;
  }
  std::shared_ptr<::HVXEncryptionController> encryption = ::HVXEncryptionController::sharedInstance();
  if (!encryption) return _lookUpMessagable(token);
  // The transport queue must not wait for a storage lookup. It gets false for now and the lookup
  // runs in the background; once that has found a session, a later call returns the remembered
  // answer.
  if (platform::transportQueue().isCurrent()) {
    std::weak_ptr<HVXOTRController> weak = weak_from_this();
    encryption->performBlockPriority(
        [weak, token] {
          if (std::shared_ptr<HVXOTRController> self = weak.lock()) self->_lookUpMessagable(token);
        },
        HVXOTRPriorityFromToken(token));
    return false;
  }
  bool ready = false;
  // The block refers to this call's own variables, so it depends on the wait: returning before it
  // has run would leave it writing to a dead local.
  encryption->performBlockWaitUntilDonePriority([this, &token, &ready] { ready = _lookUpMessagable(token); }, true,
                                                HVXOTRPriorityFromToken(token));
  return ready;
}

bool HVXOTRController::_lookUpMessagable(const std::string& token) {
  QLLog(kOTRControllerLog, "hasMessagableOTRSessionForService for %@", token);
  std::shared_ptr<HVXOTRSession> session = copySessionForToken(token);
  // copySessionForToken returns the interface type, while readiness is known only to the
  // library-backed class. The cast of a null session gives null, so both cases end in the branch
  // below.
  auto* library = dynamic_cast<HVXCryptoneOTRSession*>(session.get());
  if (!library) {
    // Not remembered: the key may be unreadable only while its class is locked.
    QLLog(kOTRControllerLog, "   ** Could not find session");
    return false;
  }
  const bool ready = library->isReadyForMessages();
  QLLog(kOTRControllerLog, "   => found session %p, is ready: %@", static_cast<const void*>(library), ready);
  _setMessagable(token, ready, false);  // a session cached meanwhile keeps its own answer
  return ready;
}

// Builds the paired device's public identity from its key for the given class. Null covers a
// missing key, an unavailable library function and key bytes that the library rejects.
std::shared_ptr<CRNPublicIdentity> HVXOTRController::copyPairedDevicePublicIdentityWithDataProtectionClass(
    uint32_t dataProtectionClass) {
  const std::string className = HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
  // Class A and class C have keys of their own; every other class uses the general (class D) key.
  const uint32_t keyClass = dataProtectionClass == kHVXDataProtectionClassA || dataProtectionClass == kHVXDataProtectionClassC
                                ? dataProtectionClass
                                : kHVXDataProtectionClassD;
  std::optional<hvx::Data> key = environment_.pairedDevicePublicKeyForClass
                                     ? environment_.pairedDevicePublicKeyForClass(keyClass)
                                     : std::nullopt;
  if (!key) {
    QLLog(kOTRControllerLog,
          "copyPairedDevicePublicIdentityWithDataProtectionClass failed to get public key for data protection class %@",
          className);
    return nullptr;
  }
  // Resolved once, on first use, and shared by later calls. A failed lookup is kept as well, so it
  // is not tried again while the process runs.
  static const auto createIdentity = reinterpret_cast<CRNPublicIdentityCreateFromDataFunction>(
      QLWeakLinkSymbol("CRNPublicIdentityCreateFromData", kCryptoneLibraryName));
  if (!createIdentity) return nullptr;
  CRNError error;
  std::shared_ptr<CRNPublicIdentity> identity = createIdentity(*key, &error);
  if (!identity) {
    QLLog(kOTRControllerLog, "Failed creating public identity from data: %@  (Error: %@) (DataProtectionClass: %@)",
          hvx::truncatedLoggingStringForBytes(*key), error.description(), className);
  }
  return identity;
}

// ---- test hooks ----

void HVXOTRController::setOTRTestBlockFromCompletionBlockToken(HVXOTRTestBlock block, const std::string& token) {
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  // The lambda is mutable because it moves the block out of its capture into the record. It can
  // therefore deliver the block only once.
  platform::Task store = [weak, block = std::move(block), token]() mutable {
    std::shared_ptr<HVXOTRController> self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    self->recordLocked(token)->setOTRTestBlock(std::move(block));
  };
  if (std::shared_ptr<::HVXEncryptionController> encryption = ::HVXEncryptionController::sharedInstance()) {
    // Stored from the encryption controller's queue for this priority, so copyOTRTestBlock may
    // still return an empty block right after this call. Without that controller the block is
    // stored before the call returns.
    encryption->performBlockPriority(std::move(store), HVXOTRPriorityFromToken(token));
  } else {
    store();
  }
}

HVXOTRTestBlock HVXOTRController::copyOTRTestBlock(const std::string& token) {
  std::lock_guard guard(lock_);
  std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token);
  return record ? record->otrTestBlock() : HVXOTRTestBlock();
}

// Reports a result to the token's test block, if there is one. Result 2 becomes error code 0 and
// result 3 becomes code 1; other values are reported without an error.
void HVXOTRController::_reportOTRTestResultSetupTimeResult(const std::string& token, double setupTime, int32_t result) {
  HVXOTRTestBlock block = copyOTRTestBlock(token);
  if (!block) return;
  std::optional<HVXError> error;
  if (result == 2) {
    error = HVXError("HVXOTR", 0, {{kHVXErrorDescriptionKey, hvx::Value("Unable to create session from session data")}});
  } else if (result == 3) {
    error = HVXError("HVXOTR", 1, {{kHVXErrorDescriptionKey, hvx::Value("No public key found for remote device")}});
  }
  // Called on a copy with lock_ released, so the test block may call back into the controller.
  block(token, error, setupTime);
}

// Creates the record when the token has none. The change runs with lock_ held, so it should be
// short and must not keep the reference, which resetAllSessions can invalidate.
void HVXOTRController::changeSessionInfoForTesting(const std::string& token,
                                                   const std::function<void(HVXOTRSessionInfo&)>& change) {
  std::lock_guard guard(lock_);
  change(*recordLocked(token));
}

}  // namespace hvx::tunneldelivery
