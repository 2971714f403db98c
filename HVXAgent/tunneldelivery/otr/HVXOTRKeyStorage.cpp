/*
 * Keeps OTR session keys by token in one map per protection class and mirrors each class to a
 * credential-store item. Lookups and changes first load what the lock state allows, then
 * fileClassOfToken picks the class map that a token belongs to. A change marks a save as pending
 * and starts a countdown on the main queue; when it fires, every class in memory is written out. A
 * class emptied by a removal leaves the map, so a separate set carries it to the next save.
 * Lock-state callbacks load classes that could not be read earlier and save without waiting for
 * the countdown.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"

#include <utility>

#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery {
namespace {

constexpr hvx::LogHandle kOTRKeyStorageLog = OSLogHandleForHVXCategory("OTRStore");
constexpr hvx::LogHandle kOTRKeyStorageRegistrationLog = OSLogHandleForRegistrationCategory("OTRStore");
constexpr const char* kOTRKeyStorageSharedTopic = "hvxotr";

std::string otrKeyStorageClassName(uint32_t dataProtectionClass) {
  return HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
}

// Anything other than A or C is written with class D's protection, so a new class value would need
// its own branch here.
platform::ProtectionClass otrKeyStorageProtection(uint32_t dataProtectionClass) {
  if (dataProtectionClass == kHVXDataProtectionClassA) return platform::ProtectionClass::A;
  if (dataProtectionClass == kHVXDataProtectionClassC) return platform::ProtectionClass::C;
  return platform::ProtectionClass::D;
}

}  // namespace

HVXOTRKeyStorage::Environment HVXOTRKeyStorage::processEnvironment() {
  Environment environment;
  environment.monitor = QLSystemMonitor::sharedInstance();
  environment.credentialStore = [] { return platform::SharedCredentialStore::get(); };
  environment.dataProtectionClassOfTopic = [](const std::string& topic) -> uint32_t {
    std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
    if (!services) return 0;
    ::HVXDServiceController::ServicePointer service = services->serviceWithPushTopic(topic);
    return service ? service->dataProtectionClass() : 0;
  };
  return environment;
}

// Registering as a listener needs a weak pointer to the finished object, which exists only once a
// shared_ptr owns it. That is why this happens here and not in the constructor; the queued blocks
// and the notification depend on the same shared ownership.
std::shared_ptr<HVXOTRKeyStorage> HVXOTRKeyStorage::create(Environment environment) {
  auto storage = std::make_shared<HVXOTRKeyStorage>(std::move(environment));
  if (storage->environment_.monitor) {
    storage->environment_.monitor->setActive(true);
    storage->environment_.monitor->setWatchesDataProtectionLockState(true);
    storage->environment_.monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(storage));
  }
  return storage;
}

HVXOTRKeyStorage::HVXOTRKeyStorage(Environment environment) : environment_(std::move(environment)) {}

// The listener is removed by its plain address because weak pointers to this object can no longer
// be locked during destruction.
HVXOTRKeyStorage::~HVXOTRKeyStorage() {
  if (environment_.monitor) environment_.monitor->removeListener(this);
  if (saveTimer_) saveTimer_->invalidate();
}

std::string HVXOTRKeyStorage::itemAccountForDataProtectionClass(uint32_t dataProtectionClass) {
  return std::string(kItemAccountPrefix) + "-" + otrKeyStorageClassName(dataProtectionClass);
}

// Without a monitor the device counts as unlocked, so loads of classes A and C go ahead.
bool HVXOTRKeyStorage::isUnderLock() {
  return environment_.monitor && environment_.monitor->isUnderDataProtectionLock();
}

bool HVXOTRKeyStorage::isUnderFirstDataProtectionLock() {
  return environment_.monitor && environment_.monitor->isUnderFirstDataProtectionLock();
}

std::optional<uint32_t> HVXOTRKeyStorage::fileClassOfToken(const std::string& token, const char* operation) {
  std::optional<std::string> topic = HVXOTRStoreTopicFromToken(token);
  if (!topic || topic->empty()) {
    QLWarn(std::string("%@ - Missing service in token, can't ") + operation + " session key", "OTRStore");
    return std::nullopt;
  }
  if (*topic == kOTRKeyStorageSharedTopic) {
    // A shared session is filed by the class it names, so its key keeps that class's
    // protection (a class-A session's key is not readable while the device is locked).
    const int32_t dataProtectionClass = HVXOTRDataProtectionClassFromToken(token);
    // The range is checked while the value is still signed: a negative result cast to unsigned
    // would become a huge class number. With D as 2, a token naming class 3 is refused here, and
    // its key is neither found, stored nor removed.
    if (dataProtectionClass < 0 || dataProtectionClass > static_cast<int32_t>(kHVXDataProtectionClassD)) {
      QLWarn("OTRStore: invalid OTR token %@", token);
      return std::nullopt;
    }
    return static_cast<uint32_t>(dataProtectionClass);
  }
  const uint32_t dataProtectionClass =
      environment_.dataProtectionClassOfTopic ? environment_.dataProtectionClassOfTopic(*topic) : 0;
  // Unlike a shared token, a service token is not refused for an odd class: an answer above D, say
  // 5, is filed under C.
  return dataProtectionClass <= kHVXDataProtectionClassD ? dataProtectionClass : kHVXDataProtectionClassC;
}

void HVXOTRKeyStorage::setAvailable(uint32_t dataProtectionClass, bool available) {
  if (dataProtectionClass < available_.size()) available_[dataProtectionClass] = available;
}

bool HVXOTRKeyStorage::isAvailable(uint32_t dataProtectionClass) const {
  return dataProtectionClass < available_.size() && available_[dataProtectionClass];
}

// Runs with the storage lock held when called from a load or an unlock, so observers are told
// before the lock is released. An observer on the same thread can call back into the storage
// because the lock is recursive.
void HVXOTRKeyStorage::postClassAvailable(uint32_t dataProtectionClass) {
  hvx::ValueDictionary userInfo;
  userInfo.set(kHVXOTRKeyStorageClassKey, hvx::Value(otrKeyStorageClassName(dataProtectionClass)));
  platform::NotificationCenter::defaultCenter().postNotificationName(
      kHVXOTRKeyStorageClassStorageIsAvailableNotification,
      platform::NotificationObject::of<::HVXOTRKeyStorage>(shared_from_this()), std::move(userInfo));
}

// Reads one class's item into memory, marks the class available and announces it. Classes A and C
// depend on the lock state, while D is read at any time; a value outside the three is ignored.
void HVXOTRKeyStorage::loadStoreForDataProtectionClass(uint32_t dataProtectionClass) {
  std::lock_guard guard(lock_);
  if (dataProtectionClass == kHVXDataProtectionClassA) {
    // The lock state is tested before the flag, so a load requested while locked clears the flag
    // even for a class loaded earlier. Keys already in memory stay there.
    if (isUnderLock()) {
      QLLog(kOTRKeyStorageLog, "Device is under data protection lock, not loading class A session keys");
      setAvailable(kHVXDataProtectionClassA, false);
      return;
    }
    if (isAvailable(kHVXDataProtectionClassA)) {
      QLLog(kOTRKeyStorageLog, "Class A store is already loaded ignoring...");
      return;
    }
  } else if (dataProtectionClass == kHVXDataProtectionClassD) {
    if (isAvailable(kHVXDataProtectionClassD)) {
      QLLog(kOTRKeyStorageLog, "Class D store is already loaded ignoring...");
      return;
    }
  } else if (dataProtectionClass == kHVXDataProtectionClassC) {
    if (isUnderFirstDataProtectionLock()) {
      QLLog(kOTRKeyStorageLog, "Device is under first data protection lock, not loading class C session keys");
      setAvailable(kHVXDataProtectionClassC, false);
      return;
    }
    if (isAvailable(kHVXDataProtectionClassC)) {
      QLLog(kOTRKeyStorageLog, "Class C store is already loaded ignoring...");
      return;
    }
  } else {
    return;
  }

  const std::string className = otrKeyStorageClassName(dataProtectionClass);
  std::vector<uint8_t> item;
  std::shared_ptr<platform::CredentialStore> store = environment_.credentialStore ? environment_.credentialStore() : nullptr;
  const platform::KeychainStatus status =
      store ? store->get(std::string(HVXKeychainServiceName), itemAccountForDataProtectionClass(dataProtectionClass),
                         std::nullopt, &item)
            : platform::KeychainStatus::storeFailure;
  std::optional<HVXOTRClassSessionKeys> keys;
  if (status == platform::KeychainStatus::success) keys = HVXOTRKeyStoreItemDecode(item);
  // An item without a single usable key is treated like a missing one, which leaves the optional
  // map unset if nothing else has filled it.
  if (keys && !keys->empty()) {
    if (!sessionKeyStorage_) sessionKeyStorage_.emplace();
    (*sessionKeyStorage_)[className] = std::move(*keys);
    classesThatLostTheirLastKey_.erase(dataProtectionClass);
    QLLog(kOTRKeyStorageLog, "Loaded stored class %@ session store", className);
  } else {
    QLLog(kOTRKeyStorageLog, "Did not find class %@ store to load", className);
  }
  // Reached with or without keys: a class that has no stored item becomes available too, and later
  // loads of it return early.
  setAvailable(dataProtectionClass, true);
  postClassAvailable(dataProtectionClass);
}

// Tries all three classes until the map exists. While nothing has been found, each call comes back
// here, but classes already marked available return at once and only the locked ones are tested
// again. After the map exists, a class that was locked is picked up by the unlock callbacks
// instead.
void HVXOTRKeyStorage::loadIfNeeded() {
  std::lock_guard guard(lock_);
  if (sessionKeyStorage_) return;
  loadStoreForDataProtectionClass(kHVXDataProtectionClassC);
  loadStoreForDataProtectionClass(kHVXDataProtectionClassA);
  loadStoreForDataProtectionClass(kHVXDataProtectionClassD);
}

bool HVXOTRKeyStorage::isSessionStoreAvailableForDataProtectionClass(uint32_t dataProtectionClass) {
  std::lock_guard guard(lock_);
  loadIfNeeded();
  return isAvailable(dataProtectionClass);
}

// Returns a copy of the key, so the caller can use it after the lock is released. An unknown
// token, an unusable one and a class that is not loaded all give the same empty result.
std::optional<std::vector<uint8_t>> HVXOTRKeyStorage::sessionKeyForToken(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard guard(lock_);
  loadIfNeeded();
  std::optional<std::vector<uint8_t>> key;
  if (sessionKeyStorage_ && !sessionKeyStorage_->empty()) {
    if (std::optional<uint32_t> dataProtectionClass = fileClassOfToken(token, "retrieve")) {
      auto classKeys = sessionKeyStorage_->find(otrKeyStorageClassName(*dataProtectionClass));
      if (classKeys != sessionKeyStorage_->end()) {
        auto found = classKeys->second.find(token);
        if (found != classKeys->second.end()) {
          key = found->second;
          QLLog(kOTRKeyStorageLog, "Found session key %p for topic %@", static_cast<const void*>(found->second.data()),
                HVXOTRTopicFromToken(token));
        }
      }
    }
  }
  if (key) {
    QLLog(kOTRKeyStorageLog, "Found session key for token: %@", token);
  } else {
    QLLog(kOTRKeyStorageLog, "No session key for token: %@", token);
  }
  return key;
}

void HVXOTRKeyStorage::storeSessionKeyToken(const std::vector<uint8_t>& key, const std::string& token) {
  if (token.empty()) return;
  QLLog(kOTRKeyStorageLog, "Storing session key for %@.", token);
  // An empty key means removal, so a stored entry always has bytes.
  if (key.empty()) {
    removeSessionKeyForToken(token);
    return;
  }
  {
    std::lock_guard guard(lock_);
    // The load has to come before the write, because a load that finds an item replaces the
    // class's whole map.
    loadIfNeeded();
    if (!sessionKeyStorage_) sessionKeyStorage_.emplace();
    std::optional<uint32_t> dataProtectionClass = fileClassOfToken(token, "store");
    if (!dataProtectionClass) return;
    (*sessionKeyStorage_)[otrKeyStorageClassName(*dataProtectionClass)][token] = key;
    // The class holds a key again, so it no longer counts as one whose item should go.
    classesThatLostTheirLastKey_.erase(*dataProtectionClass);
  }
  setSaveTimer();
}

void HVXOTRKeyStorage::removeSessionKeyForToken(const std::string& token) {
  if (token.empty()) return;
  QLLog(kOTRKeyStorageLog, "Removing session key for %@.", token);
  {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (sessionKeyStorage_ && !sessionKeyStorage_->empty()) {
      if (std::optional<uint32_t> dataProtectionClass = fileClassOfToken(token, "remove")) {
        auto classKeys = sessionKeyStorage_->find(otrKeyStorageClassName(*dataProtectionClass));
        // The class entry is dropped only when this call took its last key. For example, removing
        // the one token of a loaded class D erases the entry and puts D in the set, and the next
        // save deletes D's item. The outer optional stays set even if its map is now empty, so
        // loadIfNeeded does not read the old item back before that save.
        if (classKeys != sessionKeyStorage_->end() && classKeys->second.erase(token) > 0 && classKeys->second.empty()) {
          sessionKeyStorage_->erase(classKeys);
          // Only an item that was read may be removed: before that it may hold keys memory never
          // saw.
          if (isAvailable(*dataProtectionClass)) classesThatLostTheirLastKey_.insert(*dataProtectionClass);
        }
      }
    }
  }
  setSaveTimer();
}

void HVXOTRKeyStorage::removeSessionKeyForAllTokenFromMainQueue() {
  QLLog(OSLogHandleForTransportCategory("OTRStore"), "removeSessionKeyForAllTokenFromMainQueue");
  std::weak_ptr<HVXOTRKeyStorage> weak = weak_from_this();
  // The wipe is queued, so keys can still be returned until the block runs. The weak pointer lets
  // the storage go away in the meantime.
  platform::Queue::main().async([weak] {
    std::shared_ptr<HVXOTRKeyStorage> self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    // Memory is emptied first because saveStoreForDataProtectionClass removes the item of a class
    // that has no keys; with the map still filled, the three calls below would write the keys
    // back.
    self->sessionKeyStorage_.reset();
    self->classesThatLostTheirLastKey_.clear();
    QLLog(kOTRKeyStorageLog, "Cleaning up keychain");
    self->cancelSaveTimer();
    self->saveStoreForDataProtectionClass(kHVXDataProtectionClassA);
    self->saveStoreForDataProtectionClass(kHVXDataProtectionClassC);
    self->saveStoreForDataProtectionClass(kHVXDataProtectionClassD);
    // With the flags cleared, the next access looks at the credential store again instead of
    // taking the classes as loaded.
    self->available_.fill(false);
  });
}

// Marks the save as pending at once, on the caller's thread, and leaves the timer to the main
// queue. Changes at 0 s and 2 s lead to one save at about 5 s, since the second restarts the 3 s
// countdown.
void HVXOTRKeyStorage::setSaveTimer() {
  {
    std::lock_guard guard(lock_);
    savePending_ = true;
  }
  std::weak_ptr<HVXOTRKeyStorage> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    std::shared_ptr<HVXOTRKeyStorage> self = weak.lock();
    if (!self) return;
    if (self->saveTimer_) {
      self->saveTimer_->setFireTimeInterval(kSaveDelay);  // the count-down starts again
      return;
    }
    self->saveTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
        kSaveDelay, kSaveTimerName, false, self, &HVXOTRKeyStorage::handleSaveTimer);
  });
}

// Only queues the cancellation, so it may be called with the storage lock held. Resetting the
// pointer makes the next change create a new timer.
void HVXOTRKeyStorage::cancelSaveTimer() {
  std::weak_ptr<HVXOTRKeyStorage> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    std::shared_ptr<HVXOTRKeyStorage> self = weak.lock();
    if (!self || !self->saveTimer_) return;
    self->saveTimer_->invalidate();
    self->saveTimer_.reset();
  });
}

void HVXOTRKeyStorage::handleSaveTimer() { saveNow(); }

void HVXOTRKeyStorage::saveNow() {
  QLLog(kOTRKeyStorageLog, "Saving now");
  cancelSaveTimer();
  save();
}

// Writes the union of the classes in memory and those emptied since the last save; the set keeps a
// class from being written twice. Each save rewrites every class in memory, changed or not, which
// is also how a write that failed earlier gets repeated.
void HVXOTRKeyStorage::save() {
  std::lock_guard guard(lock_);
  QLLog(kOTRKeyStorageLog, "Saving OTR session key store");
  savePending_ = false;
  std::set<uint32_t> classes = std::move(classesThatLostTheirLastKey_);
  classesThatLostTheirLastKey_.clear();
  if (sessionKeyStorage_) {
    for (const auto& [className, keys] : *sessionKeyStorage_) {
      if (std::optional<uint32_t> c = HVXDataProtectionClassFromDataProtectionClassString(className)) classes.insert(*c);
    }
  }
  for (uint32_t dataProtectionClass : classes) saveStoreForDataProtectionClass(dataProtectionClass);
}

void HVXOTRKeyStorage::saveStoreForDataProtectionClass(uint32_t dataProtectionClass) {
  std::lock_guard guard(lock_);
  const std::string className = otrKeyStorageClassName(dataProtectionClass);
  const std::string account = itemAccountForDataProtectionClass(dataProtectionClass);
  const std::string service(HVXKeychainServiceName);
  std::shared_ptr<platform::CredentialStore> store = environment_.credentialStore ? environment_.credentialStore() : nullptr;
  bool success = false;
  if (store) {
    const HVXOTRClassSessionKeys* keys = nullptr;
    if (sessionKeyStorage_) {
      auto found = sessionKeyStorage_->find(className);
      if (found != sessionKeyStorage_->end() && !found->second.empty()) keys = &found->second;
    }
    // Keys present means the item is replaced as a whole; no keys means it is removed. A failed
    // encoding skips the write, and the outcome is only logged.
    if (keys) {
      std::optional<std::vector<uint8_t>> item = HVXOTRKeyStoreItemEncode(*keys);
      success = item && store->set(service, account, std::nullopt, *item, otrKeyStorageProtection(dataProtectionClass)) ==
                            platform::KeychainStatus::success;
    } else {
      success = store->remove(service, account, std::nullopt) == platform::KeychainStatus::success;
    }
  }
  QLLog(kOTRKeyStorageRegistrationLog, "Saving OTR session class %@ store (Success: %@)", className,
        success ? "YES" : "NO");
}

// The write happens on the calling thread before this returns. Holding the lock from the test to
// the save keeps another thread from changing the keys in between.
void HVXOTRKeyStorage::flushPendingSave() {
  std::lock_guard guard(lock_);
  if (!savePending_) return;
  saveNow();
}

bool HVXOTRKeyStorage::hasPendingSave() {
  std::lock_guard guard(lock_);
  return savePending_;
}

void HVXOTRKeyStorage::systemDidLeaveFirstDataProtectionLock() {
  QLLog(kOTRKeyStorageLog, "Device first unlocked");
  loadStoreForDataProtectionClass(kHVXDataProtectionClassC);
}

void HVXOTRKeyStorage::systemDidLeaveDataProtectionLock() {
  QLLog(kOTRKeyStorageLog, "Device unlocked");
  std::lock_guard guard(lock_);
  // A loaded class A is not read again, since a load would return early without telling observers;
  // the notification is therefore posted here.
  if (isAvailable(kHVXDataProtectionClassA)) {
    // Every class in memory is written again, the writes refused while locked included.
    saveNow();
    postClassAvailable(kHVXDataProtectionClassA);
  } else {
    loadStoreForDataProtectionClass(kHVXDataProtectionClassA);
  }
}

// Saves at once and drops the countdown, which could otherwise run out after class A has become
// unwritable.
void HVXOTRKeyStorage::systemDidEnterDataProtectionLock() {
  QLLog(kOTRKeyStorageLog, "Device locked");
  saveNow();
}

}  // namespace hvx::tunneldelivery
