#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/keys/PublicKeyStoreLog.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::encryption {
namespace {

constexpr const char* kStorageFlushName = "public-key store";
constexpr const char* kStorageMessagingService = "com.vexlo.torvik";

// Each identity operation binds the library function at its first use, once.
CRNPublicIdentityCreateFromDataFunction boundIdentityFunction() {
  return reinterpret_cast<CRNPublicIdentityCreateFromDataFunction>(
      QLWeakLinkSymbol("CRNPublicIdentityCreateFromData", kCryptoneLibraryName));
}

// A missing key or an unbound library function gives null without a warning. A null identity or a
// nonzero error code is logged, and whatever the library returned, even beside an error code, is
// passed on.
std::shared_ptr<CRNPublicIdentity> identityFromKey(CRNPublicIdentityCreateFromDataFunction create,
                                                   const std::optional<hvx::Data>& key) {
  if (!key || !create) return nullptr;
  CRNError error;
  std::shared_ptr<CRNPublicIdentity> identity = create(*key, &error);
  if (!identity || error.code != 0) {
    QLWarn(kKeysWarningLog, "Failed creating public identity from data: %@  (Error: %@)", *key, error.description());
  }
  return identity;
}

void checkThread(int64_t priority) {
  if (std::shared_ptr<::HVXEncryptionController> controller = ::HVXEncryptionController::sharedInstance()) {
    controller->checkThreadPriority(priority);
  }
}

// A handle of a log line, truncated.
std::string publicKeyStorageLogged(const std::optional<std::string>& uri) {
  return uri ? QLTruncatedLoggingStringForString(*uri) : std::string("(null)");
}

}  // namespace

// Construction takes two steps because start() uses weak_from_this(), which yields an empty
// pointer until a shared_ptr owns the object. Calling start() from the constructor would register
// a listener and a flush that could never reach the store.
std::shared_ptr<HVXPublicKeyStorage> HVXPublicKeyStorage::create() {
  std::shared_ptr<HVXPublicKeyStorage> storage(new HVXPublicKeyStorage());
  storage->start();
  return storage;
}

HVXPublicKeyStorage::HVXPublicKeyStorage() = default;

void HVXPublicKeyStorage::start() {
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->setActive(true);
    monitor->setWatchesDataProtectionLockState(true);
    monitor->addListener(weak_from_this());
  }
  std::weak_ptr<HVXPublicKeyStorage> weak = weak_from_this();
  // The flush holds a weak pointer, so the registration does not keep the store alive, and a flush
  // that comes after the store is gone does nothing.
  platform::Process::registerPreExitFlush(kStorageFlushName, [weak] {
    if (auto strong = weak.lock()) strong->runPreExitFlush();
  });
}

// Undoes what start() registered. The listener is removed by raw pointer because weak pointers to
// this object can no longer be locked once its destructor runs. The timer is stopped so that it
// does not outlive the store it saves.
HVXPublicKeyStorage::~HVXPublicKeyStorage() {
  platform::Process::unregisterPreExitFlush(kStorageFlushName);
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) monitor->removeListener(this);
  if (saveTimer_) saveTimer_->invalidate();
}

// Builds the key of the outer map with the sender first, so the two directions between a pair of
// URIs are separate entries. From "a" to "b" for service "s" gives "a-b-s", five characters: three
// for the parts and two for the dashes, which is what reserve() adds.
std::string HVXPublicKeyStorage::entryKey(const std::string& fromURI, const std::string& forURI,
                                          const std::string& service) {
  std::string key;
  key.reserve(fromURI.size() + forURI.size() + service.size() + 2);
  key.append(fromURI).append(1, '-').append(forURI).append(1, '-').append(service);
  return key;
}

// Sender and recipient are compared without regard to ASCII case, so "Mailto:A" and "mailto:a"
// count as the same. With the service "x" that pair is an own-device key; with com.vexlo.torvik it
// is not.
bool HVXPublicKeyStorage::isOwnDeviceKey(const std::string& fromURI, const std::string& forURI,
                                         const std::string& service) {
  return hvx::asciiEqualIgnoringCase(fromURI, forURI) &&
         !hvx::asciiEqualIgnoringCase(service, kStorageMessagingService);
}

// Finds the entry or creates an empty one; null comes back only when a URI is absent. The pointer
// leads into publicKeyStorage_, and the guard here ends on return, so the caller must itself hold
// lock_ for as long as it uses the pointer.
HVXPublicKeyCacheEntry* HVXPublicKeyStorage::_entryFromURIForURIForService(const URI& fromURI, const URI& forURI,
                                                                           const std::string& service) {
  if (!fromURI || !forURI) return nullptr;
  std::lock_guard guard(lock_);
  if (!publicKeyStorage_) publicKeyStorage_.emplace();
  const std::string key = entryKey(*fromURI, *forURI, service);
  auto found = publicKeyStorage_->find(key);
  if (found == publicKeyStorage_->end()) {
    found = publicKeyStorage_->emplace(key, HVXPublicKeyCacheEntry{*fromURI, *forURI, service, {}}).first;
  }
  return &found->second;
}

// Never creates an entry, so a lookup cannot add empty groups that would count towards the purge
// threshold. The caller must hold lock_ while it uses the pointer, as with the creating form.
const HVXPublicKeyCacheEntry* HVXPublicKeyStorage::_existingEntryFromURIForURIForService(
    const URI& fromURI, const URI& forURI, const std::string& service) const {
  if (!fromURI || !forURI) return nullptr;
  std::lock_guard guard(lock_);
  if (!publicKeyStorage_) return nullptr;
  auto found = publicKeyStorage_->find(entryKey(*fromURI, *forURI, service));
  return found == publicKeyStorage_->end() ? nullptr : &found->second;
}

void HVXPublicKeyStorage::storePublicKeyForTokenForURIFromURIForService(const hvx::Data& key, const hvx::Data& token,
                                                                        const URI& uri, const URI& fromURI,
                                                                        const std::string& service) {
  QLLog(kPublicKeyStoreLog, "Storing key: %@ for token: %@  fromURI: %@  forURI: %@  forService: %@", key, token,
        publicKeyStorageLogged(fromURI), publicKeyStorageLogged(uri), service);
  if (token.empty()) return;
  if (key.empty()) {
    removePublicKeyForTokenForURIFromURIForService(token, uri, fromURI, service);
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (!fromURI || !uri) return;
    if (isOwnDeviceKey(*fromURI, *uri, service)) storePersonalPublicKeyForTokenUniqueID(key, token, std::nullopt);
    _entryFromURIForURIForService(fromURI, uri, service)->map[token] = key;
  }
  schedulePurge();
}

void HVXPublicKeyStorage::removePublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri,
                                                                         const URI& fromURI,
                                                                         const std::string& service) {
  QLLog(kPublicKeyStoreLog, "Removing key for token: %@   fromURI: %@  forURI: %@  forService: %@", token,
        publicKeyStorageLogged(fromURI), publicKeyStorageLogged(uri), service);
  if (token.empty()) return;
  std::lock_guard guard(lock_);
  if (HVXPublicKeyCacheEntry* entry = _entryFromURIForURIForService(fromURI, uri, service)) entry->map.erase(token);
  _purgeEntryIfNecessaryWithFromURIForURIForServiceForToken(fromURI, uri, service, token);
}

void HVXPublicKeyStorage::_purgeEntryIfNecessaryWithFromURIForURIForServiceForToken(const URI& fromURI,
                                                                                    const URI& forURI,
                                                                                    const std::string& service,
                                                                                    const hvx::Data& token) {
  std::lock_guard guard(lock_);
  if (!fromURI || !forURI) return;
  if (isOwnDeviceKey(*fromURI, *forURI, service)) {
    _loadIfNeeded();
    if (personalKeyStorage_) {
      personalKeyStorage_->erase(token);
      if (personalKeyStorage_->empty()) personalKeyStorage_.reset();
    }
    updateUniqueIDToTokenMap();
    _setSaveTimer();
  }
  const HVXPublicKeyCacheEntry* entry = _existingEntryFromURIForURIForService(fromURI, forURI, service);
  if (entry && entry->map.empty()) {
    QLLog(kPublicKeyStoreLog, "No longer have any keys for fromURI %@ forURI %@", publicKeyStorageLogged(fromURI), publicKeyStorageLogged(forURI));
    publicKeyStorage_->erase(entryKey(*fromURI, *forURI, service));
    if (publicKeyStorage_->empty()) publicKeyStorage_.reset();
  }
}

bool HVXPublicKeyStorage::hasPublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri,
                                                                      const URI& fromURI,
                                                                      const std::string& service) {
  return publicKeyForTokenForURIFromURIForService(token, uri, fromURI, service).has_value();
}

std::optional<hvx::Data> HVXPublicKeyStorage::publicKeyForTokenForURIFromURIForService(const hvx::Data& token,
                                                                                       const URI& uri,
                                                                                       const URI& fromURI,
                                                                                       const std::string& service) {
  std::optional<hvx::Data> key;
  {
    std::lock_guard guard(lock_);
    if (const HVXPublicKeyCacheEntry* entry = _existingEntryFromURIForURIForService(fromURI, uri, service)) {
      auto found = entry->map.find(token);
      if (found != entry->map.end()) key = found->second;
    }
  }
  QLLogDebug(kPublicKeyStoreLog, "Found key: %@ for token: %@  fromURI: %@ forURI: %@ forService: %@", key, token,
        publicKeyStorageLogged(fromURI), publicKeyStorageLogged(uri), service);
  return key;
}

std::shared_ptr<CRNPublicIdentity> HVXPublicKeyStorage::identityOfKey(const std::optional<hvx::Data>& key) {
  if (!key) return nullptr;
  {
    std::lock_guard guard(parsedMutex_);
    auto found = parsedIdentities_.find(*key);
    if (found != parsedIdentities_.end()) return found->second;
  }
  static const CRNPublicIdentityCreateFromDataFunction createIdentity = boundIdentityFunction();
  std::shared_ptr<CRNPublicIdentity> identity = identityFromKey(createIdentity, key);
  if (!identity) return nullptr;  // a refused key is parsed (and warned about) at every ask
  std::lock_guard guard(parsedMutex_);
  if (parsedIdentities_.size() >= kMaxParsedIdentities) parsedIdentities_.clear();
  parsedIdentities_.emplace(*key, identity);
  return identity;
}

std::shared_ptr<CRNPublicIdentity> HVXPublicKeyStorage::copyPublicIdentityForTokenForURIFromURIForServicePriority(
    const hvx::Data& token, const URI& uri, const URI& fromURI, const std::string& service, int64_t priority) {
  checkThread(priority);
  return identityOfKey(publicKeyForTokenForURIFromURIForService(token, uri, fromURI, service));
}

std::shared_ptr<CRNPublicIdentity> HVXPublicKeyStorage::copyPersonalPublicIdentityForUniqueIDPriority(
    const std::string& uniqueID, int64_t priority) {
  checkThread(priority);
  return identityOfKey(_personalPublicKeyForUniqueID(uniqueID));
}

// ---- the orphan purge ----

void HVXPublicKeyStorage::schedulePurge() {
  if (platform::Queue::main().isCurrent()) {
    _purgeOrphanedKeysToThreshold();
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (purgeScheduled_ || !publicKeyStorage_ || publicKeyStorage_->size() <= kPurgeThreshold) return;
    purgeScheduled_ = true;
  }
  std::weak_ptr<HVXPublicKeyStorage> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    if (auto strong = weak.lock()) strong->_purgeOrphanedKeysToThreshold();
  });
}

void HVXPublicKeyStorage::_purgeOrphanedKeysToThreshold() {
  std::vector<HVXPublicKeyCacheEntry> snapshot;
  {
    std::lock_guard guard(lock_);
    purgeScheduled_ = false;
    const size_t count = publicKeyStorage_ ? publicKeyStorage_->size() : 0;
    hvx::logDebug(kPublicKeyStoreLog, "Checking whether there are keys we need to purge. Count is %lu, thresh is %lu",
                  count, kPurgeThreshold);
    if (count <= kPurgeThreshold) return;
    snapshot.reserve(count);
    for (const auto& [key, entry] : *publicKeyStorage_) snapshot.push_back({entry.fromURI, entry.forURI, entry.forService, {}});
  }
  // The peer-ID manager is asked without the store's lock held: it belongs to the main queue,
  // and what it calls back may wait for an encryption queue that waits for this lock.
  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  size_t remaining = snapshot.size();
  for (const HVXPublicKeyCacheEntry& entry : snapshot) {
    if (remaining <= kPurgeThreshold) break;
    hvx::logDebug(kPublicKeyStorageLog, "Examining forURI %@ fromURI %@ for purge", entry.forURI, entry.fromURI);
    if (!peers || peers->hasPeerTokensForURIFromURIService(entry.forURI, entry.fromURI, entry.forService)) continue;
    std::lock_guard guard(lock_);
    if (!publicKeyStorage_) break;
    remaining = publicKeyStorage_->size();
    if (remaining <= kPurgeThreshold) break;
    if (publicKeyStorage_->erase(entryKey(entry.fromURI, entry.forURI, entry.forService)) == 0) continue;
    QLLog(kPublicKeyStoreLog, "Found a key without a session fromURI: %@ forURI: %@ forService: %@",
          QLTruncatedLoggingStringForString(entry.fromURI), QLTruncatedLoggingStringForString(entry.forURI),
          entry.forService);
    remaining = publicKeyStorage_->size();
    if (publicKeyStorage_->empty()) publicKeyStorage_.reset();
  }
  QLLog(kPublicKeyStoreLog, "After purge count is %lu", entryCount());
}

size_t HVXPublicKeyStorage::entryCount() const {
  std::lock_guard guard(lock_);
  return publicKeyStorage_ ? publicKeyStorage_->size() : 0;
}

bool HVXPublicKeyStorage::isLoaded() const {
  std::lock_guard guard(lock_);
  return loaded_;
}

bool HVXPublicKeyStorage::_isUnderFirstDataProtectionLock() const {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // With no system monitor the answer is false, so the store is then treated as not being under
  // the first lock.
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

}  // namespace hvx::encryption
