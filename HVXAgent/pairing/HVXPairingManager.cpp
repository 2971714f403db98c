/*
 * Tracks which devices this one is paired with, on top of a repository that holds and stores the
 * records, and tells delegates, a system notification state and its neighbours when that changes.
 * A record enters as a bare Bluetooth identifier, is made active, and counts as paired once its
 * class D key and unique ID have arrived. While the active record lacks these or its class A and
 * class C keys, a self-renewing timer keeps asking for the device info. Instances come from
 * create(), since the setup hands out weak and shared references to the manager itself.
 */
#include "HVXAgent/pairing/HVXPairingManager.h"

#include <utility>

#include "HVXAgent/pairing/HVXPairedDeviceActivationResult.h"
#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"
#include "platform/log/Logging.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::pairing {
namespace {

constexpr hvx::LogHandle kPairingManagerLog = OSLogHandleForRegistrationCategory("PairingManager");
constexpr hvx::LogHandle kPairingWarningLog = OSLogHandleForRegistrationCategory("Warning");

// The device-info request chain: the first check after loading, and the pace while keys lack.
constexpr double kPairingFirstRequestDelay = 10;
// With the first delay of 10, an incomplete record is checked about 10, 40 and 70 seconds after
// loading, and so on until the chain ends. Requests made because of a new or newly activated
// device start with a delay of 0 instead and then keep this same pace.
constexpr double kPairingRequestRepeatDelay = 30;

// Absent and empty count as the same thing here and in pairingHasText, so a key stored with zero
// bytes is treated as a key that has yet to arrive.
bool pairingHasBytes(const std::optional<hvx::Data>& data) { return data && !data->empty(); }
bool pairingHasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// A null record gives no dictionary, so delegates can be told of a change even when there is no
// record to describe.
std::optional<hvx::ValueDictionary> pairingClientForm(const PairedDeviceRef& device) {
  if (!device) return std::nullopt;
  return device->dictionaryRepresentation();
}

// A dictionary as log lines print it (values under key and token names truncated).
hvx::Value pairingLoggable(const std::optional<hvx::ValueDictionary>& dictionary) {
  return dictionary ? hvx::Value(*dictionary) : hvx::Value();
}

// ASCII case is ignored, so "21a5" equals "21A5". An absent old value equals nothing, not even an
// empty string, which makes the first value received count as a change.
bool pairingEqualStrings(const std::optional<std::string>& old, const std::string& now) {
  return old && hvx::asciiEqualIgnoringCase(*old, now);
}

// "<text> (<number>)" of an activation result.
std::string pairingActivationResultDescription(int64_t result) {
  // Stays in place for a code outside the switch, so an unlisted result such as 42 prints as
  // "<unknown> (42)" and the number is still in the log.
  const char* text = "<unknown>";
  switch (result) {
    case HVXPairedDeviceActivationResultSuccess: text = "Success"; break;
    case HVXPairedDeviceActivationResultAlreadyActive: text = "Already Active"; break;
    case HVXPairedDeviceActivationResultUnknownCBUUID: text = "Unknown CBUUID"; break;
    case HVXPairedDeviceActivationResultKeychainFailure: text = "Keychain Failure"; break;
    case HVXPairedDeviceActivationResultNotSupported: text = "Not Supported"; break;
    default: break;
  }
  return std::string(text) + " (" + std::to_string(result) + ")";
}

}  // namespace

// Two steps, because init() calls weak_from_this() and shared_from_this(). Those work only once a
// shared_ptr owns the object: inside the constructor the weak reference would be empty and
// shared_from_this() would throw.
std::shared_ptr<HVXPairingManager> HVXPairingManager::create(Options options) {
  std::shared_ptr<HVXPairingManager> manager(new HVXPairingManager(std::move(options)));
  manager->init();
  return manager;
}

HVXPairingManager::HVXPairingManager(Options options) : options_(std::move(options)) {
  // Collaborators left out of the options get the system-wide defaults. This has to come before
  // the repository is built, as the repository receives the persister in its constructor. The
  // neighbours have no default and must be supplied by the caller.
  if (!options_.persister) options_.persister = std::make_shared<HVXPairedDeviceKeychainPersister>();
  if (!options_.notify) options_.notify = platform::SystemNotify::shared();
  if (!options_.systemMonitor) options_.systemMonitor = QLSystemMonitor::sharedInstance();
  pairedDeviceRepository_ = std::make_unique<HVXPairedDeviceRepository>(options_.persister);
}

HVXPairingManager::~HVXPairingManager() {
  platform::NotificationCenter::defaultCenter().removeObserver(savedClassKeysObserver_);
  // The token is valid only if init() got as far as registering the name, so a manager destroyed
  // before that has nothing to cancel.
  if (options_.notify && pairingStateToken_ != platform::SystemNotify::kInvalidToken) {
    options_.notify->cancel(pairingStateToken_);
  }
}

void HVXPairingManager::init() {
  // Callbacks registered here get a weak reference, so neither the notification centre nor the
  // system monitor keeps the manager alive.
  std::weak_ptr<HVXPairingManager> weakSelf = weak_from_this();
  if (!options_.savedGeneratedClassKeysNotification.empty()) {
    savedClassKeysObserver_ = platform::NotificationCenter::defaultCenter().addObserver<HVXPairingManager>(
        weakSelf, options_.savedGeneratedClassKeysNotification, {}, platform::Queue::main(),
        [](HVXPairingManager& manager, const platform::Notification&) { manager.savedGeneratedClassKeys(); });
  }
  if (options_.systemMonitor) {
    options_.systemMonitor->setActive(true);
    options_.systemMonitor->setWatchesDataProtectionLockState(true);
    options_.systemMonitor->addEarlyListener(std::weak_ptr<QLSystemMonitorListener>(shared_from_this()));
  }
  // Loading comes before the state is published below, since isPaired() answers from the loaded
  // records. Published earlier, the state would say unpaired even with a complete record in
  // storage.
  _loadPairedDevicePropertiesIfNeeded();
  pairingStateName_ = QLUserScopedNotification(HVXPairingStateChangedNotification);
  // The token has to be registered before the first _updatePairedState(), which writes the state
  // through it.
  if (options_.notify) pairingStateToken_ = options_.notify->registerCheck(pairingStateName_);
  _updatePairedState(isPaired());
  if (PairedDeviceRef device = active(); device && pairingHasText(device->cbuuid())) {
    // Fills in the peripheral only when the neighbours have none yet; a value already set there is
    // kept, even if it differs from the active record's identifier.
    if (!options_.neighbours->pipePeripheralUUID()) options_.neighbours->setPipePeripheralUUID(*device->cbuuid());
  }
  _updateActiveStateForAllPairedDevices();
  hvx::logDefault(kPairingManagerLog, "Loaded paired devices %@", pairedDeviceRepository_->description());
}

// ---- queries ----

bool HVXPairingManager::_isPairedToDevice(const PairedDeviceRef& device) {
  // Class A and class C keys are not required. A device whose class A and class C keys were purged
  // therefore remains paired, while _hasAllEncryptionKeys() turns false and the request chain has
  // a reason to run.
  return device && pairingHasText(device->cbuuid()) && pairingHasBytes(device->publicClassDKey()) &&
         pairingHasText(device->uniqueID());
}

bool HVXPairingManager::_hasAllEncryptionKeys() const {
  // The record is fetched once and held for all three checks, so the answer is about a single
  // device even if another one becomes active meanwhile. These are the remote device's keys; the
  // local ones are asked of the neighbours.
  PairedDeviceRef device = active();
  return device && pairingHasBytes(device->publicClassAKey()) && pairingHasBytes(device->publicClassCKey()) &&
         pairingHasBytes(device->publicClassDKey());
}

bool HVXPairingManager::isPaired() const { return _isPairedToDevice(active()); }

std::optional<hvx::ValueDictionary> HVXPairingManager::pairedDevice() const {
  PairedDeviceRef device = active();
  // An active record that is still incomplete gives nothing here, whereas the single-field getters
  // below answer from it regardless. Code that needs a finished pairing should use this or
  // isPaired().
  if (!_isPairedToDevice(device)) return std::nullopt;
  return device->dictionaryRepresentation();
}

// Generates a getter that reads one field of the active record, or answers `none` when no record
// is active. Each call looks the active record up again, so two getters called in a row can
// describe different devices if the active one changes in between. Use pairedDevice() where the
// values must belong together.
#define HVX_PAIRING_ACTIVE_FIELD(type, name, accessor, none)   \
  type HVXPairingManager::name() const {                       \
    PairedDeviceRef device = active();                         \
    return device ? type(device->accessor()) : type(none);     \
  }
HVX_PAIRING_ACTIVE_FIELD(std::optional<std::string>, pairedDeviceUUIDString, cbuuid, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<std::string>, pairedDeviceUniqueID, uniqueID, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<std::string>, pairedDeviceBuildVersion, buildVersion, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<std::string>, pairedDeviceProductVersion, productVersion, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<std::string>, pairedDeviceProductName, productName, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(uint64_t, pairedDevicePairingProtocolVersion, pairingProtocolVersion, 0)
HVX_PAIRING_ACTIVE_FIELD(uint64_t, pairedDeviceMinCompatibilityVersion, minCompatibilityVersion, 0)
HVX_PAIRING_ACTIVE_FIELD(uint64_t, pairedDeviceMaxCompatibilityVersion, maxCompatibilityVersion, 0)
HVX_PAIRING_ACTIVE_FIELD(std::optional<hvx::Data>, pairedDevicePublicKey, publicClassDKey, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<hvx::Data>, pairedDevicePublicClassAKey, publicClassAKey, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<hvx::Data>, pairedDevicePublicClassCKey, publicClassCKey, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<hvx::Data>, pairedDevicePushToken, pushToken, std::nullopt)
HVX_PAIRING_ACTIVE_FIELD(std::optional<hvx::ValueDictionary>, pairedDevicePrivateData, privateData, std::nullopt)
#undef HVX_PAIRING_ACTIVE_FIELD

uint64_t HVXPairingManager::pairedDeviceServiceMinCompatibilityVersion() const {
  PairedDeviceRef device = active();
  // Only the low 16 bits count: a stored 0x10003 is answered as 3. The same mask is applied to the
  // old value when new versions are compared.
  return device ? static_cast<uint16_t>(device->serviceMinCompatibilityVersion() & 0xFFFFu) : 0;
}

std::set<std::string> HVXPairingManager::allPairedUniqueIDs() const {
  std::set<std::string> ids;
  for (const PairedDeviceRef& device : pairedDeviceRepository_->allPairedDevices()) {
    // _isPairedToDevice() has already established that the unique ID is present, so it can be
    // dereferenced here. Inactive records are included as long as they are complete.
    if (_isPairedToDevice(device)) ids.insert(*device->uniqueID());
  }
  return ids;
}

std::optional<hvx::ValueDictionary> HVXPairingManager::pairedDeviceForUniqueID(const std::string& uniqueID) const {
  for (const PairedDeviceRef& device : pairedDeviceRepository_->allPairedDevices()) {
    // Searches every complete record, not just the active one, and the first match in the
    // repository's order wins. The answer is the record's properties(), not the
    // dictionaryRepresentation() that pairedDevice() gives.
    if (_isPairedToDevice(device) && hvx::asciiEqualIgnoringCase(*device->uniqueID(), uniqueID)) {
      return device->properties();
    }
  }
  return std::nullopt;
}

// One record is enough, whether or not it is active or has its keys, so this can be true while
// isPaired() is false.
bool HVXPairingManager::isCurrentDevicePairedOrPairing() const { return !pairedDeviceRepository_->isEmpty(); }

std::set<std::string> HVXPairingManager::cbuuidsOfPairingDevices() const {
  std::set<std::string> ids;
  for (const PairedDeviceRef& device : pairedDeviceRepository_->pairedDevicesWithIsPairingValue(true)) {
    if (device->cbuuid()) ids.insert(*device->cbuuid());
  }
  return ids;
}

std::set<std::string> HVXPairingManager::cbuuidsOfPairedDevices() const {
  std::set<std::string> ids;
  for (const PairedDeviceRef& device : pairedDeviceRepository_->pairedDevicesWithIsPairingValue(false)) {
    if (device->cbuuid()) ids.insert(*device->cbuuid());
  }
  return ids;
}

bool HVXPairingManager::isMissingAnyPublicKeyForPairedDeviceWithCBUUID(const std::string& cbuuid) const {
  // An empty or unknown identifier answers true, as no keys are held for it. Asking contains first
  // avoids the warning the repository logs for a lookup without a result.
  if (cbuuid.empty() || !pairedDeviceRepository_->containsPairedDeviceWithCBUUID(cbuuid)) return true;
  PairedDeviceRef device = pairedDeviceRepository_->pairedDeviceWithCBUUID(cbuuid);
  // The two repository calls lock separately, so the record may have been removed between them;
  // null then also means that keys are missing.
  return !device || !device->hasAllPublicKeys();
}

std::string HVXPairingManager::description() const {
  return "<HVXPairingManager> -- " + pairedDeviceRepository_->description();
}

// ---- delegates ----

void HVXPairingManager::addDelegate(std::weak_ptr<HVXPairingManagerDelegate> delegate) {
  // A delegate that has already gone is not added. Adding the same one twice has no effect, so it
  // is told once for each event.
  std::shared_ptr<HVXPairingManagerDelegate> strong = delegate.lock();
  if (!strong) return;
  for (const auto& known : delegateMap_) {
    if (known.lock() == strong) return;
  }
  delegateMap_.push_back(std::move(delegate));
}

void HVXPairingManager::removeDelegate(const HVXPairingManagerDelegate* delegate) {
  // Entries whose delegate no longer exists are dropped on the same pass, which keeps the list
  // from collecting dead references.
  std::erase_if(delegateMap_, [delegate](const std::weak_ptr<HVXPairingManagerDelegate>& known) {
    std::shared_ptr<HVXPairingManagerDelegate> strong = known.lock();
    return !strong || strong.get() == delegate;
  });
}

template <class Block>
void HVXPairingManager::_notifyDelegatesWithBlock(const Block& block) {
  // A copy: a delegate may add or remove delegates while it is told.
  std::vector<std::weak_ptr<HVXPairingManagerDelegate>> delegates = delegateMap_;
  // Because the loop walks the copy, a delegate removed during the round is still told if it is
  // alive, and one added during the round first hears of the next event. The locked pointer keeps
  // each delegate alive for the length of its call.
  for (const auto& weakDelegate : delegates) {
    if (std::shared_ptr<HVXPairingManagerDelegate> delegate = weakDelegate.lock()) block(*delegate);
  }
}

void HVXPairingManager::_notifyDelegatesDevicePairedToDevice(const PairedDeviceRef& device) {
  hvx::logDefault(kPairingManagerLog, "Notifying all HVX accounts device paired to: %@", device);
  // The dictionary is built once, before the loop, so all delegates receive the same picture of
  // the record.
  std::optional<hvx::ValueDictionary> form = pairingClientForm(device);
  _notifyDelegatesWithBlock([&](HVXPairingManagerDelegate& delegate) { delegate.didAddPairedDevice(form); });
}

void HVXPairingManager::_notifyDelegatesDeviceUnpairedFromDevice(const PairedDeviceRef& device) {
  hvx::logDefault(kPairingManagerLog, "Notifying all HVX accounts device unpaired from: %@", device);
  std::optional<hvx::ValueDictionary> form = pairingClientForm(device);
  _notifyDelegatesWithBlock([&](HVXPairingManagerDelegate& delegate) { delegate.didRemovePairedDevice(form); });
}

// ---- loading and the request chain ----

void HVXPairingManager::_loadPairedDevicePropertiesIfNeeded() {
  if (hasLoadedPairedDevices_) return;
  // The flag is set only when storage was readable. After a failed read nothing below runs, and a
  // later call tries again.
  hasLoadedPairedDevices_ = pairedDeviceRepository_->loadPairedDevicesFromStorage();
  if (!hasLoadedPairedDevices_) return;
  // Posted: the key manager's first load asks this manager for the paired device's keys, so
  // the migration cannot run inside the manager's own creation.
  std::weak_ptr<HVXPairingManager> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf] {
    if (std::shared_ptr<HVXPairingManager> self = weakSelf.lock()) (void)self->_migrateSecuredEncryptionKeys();
  });
  _requestPairedDeviceInfoAfterDelay(kPairingFirstRequestDelay);
  // Only a complete active record is announced; a record still waiting for its key or unique ID is
  // left to the request chain.
  if (std::optional<hvx::ValueDictionary> device = pairedDevice()) {
    _notifyDelegatesWithBlock([&](HVXPairingManagerDelegate& delegate) { delegate.didUpdatePairedDevice(device); });
  }
}

void HVXPairingManager::_requestPairedDeviceInfoAfterDelay(double seconds) {
  // Each call takes a new number, which retires the timer that is still pending. If the timer from
  // loading holds 1 and a device is then added, the counter becomes 2; when timer 1 fires it sees
  // the difference and stops. So at most one chain is running, however often this is called.
  const uint64_t generation = ++requestChainGeneration_;
  std::weak_ptr<HVXPairingManager> weakSelf = weak_from_this();
  ql_dispatch_after(
      [weakSelf, generation] {
        std::shared_ptr<HVXPairingManager> self = weakSelf.lock();
        if (!self || generation != self->requestChainGeneration_) return;  // a later request took over
        // The chain ends by itself here, with no cancel needed elsewhere: either no record is
        // active, or the active one is paired and has all three keys. Both parts are checked
        // because the keys alone do not include the unique ID.
        if (!self->active() || (self->isPaired() && self->_hasAllEncryptionKeys())) return;
        self->_requestPairedDeviceInfo();
        // Scheduled again even if nothing was sent because another request was in flight, so a
        // lost reply only delays the next attempt.
        self->_requestPairedDeviceInfoAfterDelay(kPairingRequestRepeatDelay);
      },
      seconds);
}

void HVXPairingManager::_requestPairedDeviceInfo() {
  // Checked before the countdown is touched, so a call that cannot send anything does not start it
  // and block the next real request.
  if (!pairingHasText(pairedDeviceUUIDString())) {
    hvx::logDefault(kPairingManagerLog,
                    "%s Cannot send paired device info request because we don't have the device's Bluetooth "
                    "identifier.",
                    __func__);
    return;
  }
  // False means an earlier request is still being waited for. This keeps the timer and the direct
  // triggers from sending overlapping requests.
  if (!pairedDeviceInfoRequestCountdown_.startCountingDown()) {
    hvx::logDefault(kPairingManagerLog,
                    "%s Ignoring paired device info request because another request is already in flight.", __func__);
    return;
  }
  hvx::logDefault(kPairingManagerLog, "%s Sending paired device info request.", __func__);
  options_.neighbours->sendLocalDeviceInfoRequest();
}

// ---- pairing flow ----

bool HVXPairingManager::addLocalPairedDevice(const std::string& cbuuid) {
  if (cbuuid.empty()) {
    hvx::logWarning(kPairingWarningLog, "%s received an invalid cbuuid: %@", __func__, cbuuid);
    return false;
  }
  // Stays false for an identifier that is already in the repository: the record is then neither
  // added nor activated, and no delegate is told.
  bool added = false;
  if (!pairedDeviceRepository_->containsPairedDeviceWithCBUUID(cbuuid)) {
    hvx::logDefault(kPairingManagerLog,
                    "Marking the encryption keys as regenerated to avoid regenerating newly created keys.");
    (void)_markSecuredEncryptionKeysAsRegenerated(true);
    if (!pairedDeviceRepository_->addPairedDeviceWithCBUUID(cbuuid)) {
      hvx::logWarning(kPairingWarningLog, "%s failed adding paired device info to the repository.", __func__);
    } else {
      // Adding alone does not make the record active. The isPaired() check below looks at the
      // active record, so it speaks of the new device only after this step has succeeded.
      added = pairedDeviceRepository_->activatePairedDeviceWithCBUUID(cbuuid) == HVXPairedDeviceActivationResultSuccess;
      if (!added) hvx::logWarning(kPairingWarningLog, "%s failed marking paired device as active.", __func__);
    }
    _updateActiveStateForAllPairedDevices();
  }
  const bool paired = isPaired();
  hvx::logDefault(kPairingManagerLog,
                  "%s Added locally paired device with CBUUID %@ to repository? %@. Device is now paired? %@ ", __func__,
                  cbuuid, added, paired);
  if (added) {
    if (paired) {
      hvx::logDefault(kPairingManagerLog, "%s notifying delegate that we are properly paired with a local device",
                      __func__);
      _notifyDelegatesDevicePairedToDevice(pairedDeviceRepository_->pairedDeviceWithCBUUID(cbuuid));
    } else {
      hvx::logDefault(kPairingManagerLog,
                      "%s We are missing the local device information to properly pair, requesting it now.", __func__);
      // No delay, and any timer still pending is replaced. Delegates are not told yet;
      // setPairedDeviceInfo() does that when a payload completes the pairing.
      _requestPairedDeviceInfoAfterDelay(0);
    }
    _updatePairedState(paired);
  }
  return added;
}

bool HVXPairingManager::removeLocalPairedDevice(const std::string& cbuuid) {
  if (cbuuid.empty()) return false;
  // Fetched before the removal, because afterwards the repository can no longer supply the record
  // that delegates are to be told about.
  PairedDeviceRef device = pairedDeviceRepository_->containsPairedDeviceWithCBUUID(cbuuid)
                               ? pairedDeviceRepository_->pairedDeviceWithCBUUID(cbuuid)
                               : nullptr;
  const bool removed = pairedDeviceRepository_->removePairedDeviceWithCBUUID(cbuuid);
  hvx::logDefault(kPairingManagerLog, "Removed locally paired device with CBUUID: %@? %@", cbuuid, removed);
  // Once no record is left, the local pairing identities are replaced, class D included, so the
  // next device to pair does not meet the identities used with earlier ones.
  if (pairedDeviceRepository_->isEmpty()) options_.neighbours->regeneratePairingIdentitiesIncludingClassD(true);
  // The repository also answers true for an identifier it does not hold. The record is null in
  // that case and delegates receive no dictionary.
  if (removed) {
    _notifyDelegatesDeviceUnpairedFromDevice(device);
    _updateActiveStateForAllPairedDevices();
    _updatePairedState(false);
  }
  return removed;
}

int64_t HVXPairingManager::activatePairedDeviceWithCBUUID(const std::string& cbuuid) {
  std::optional<std::string> current = pairedDeviceUUIDString();
  hvx::logDefault(kPairingManagerLog, "Activating a paired device with CBUUID: %@", cbuuid);
  hvx::logDefault(kPairingManagerLog, "Switching active paired device from %@ to %@", current, cbuuid);
  int64_t result;
  // Handled here because the repository has no separate answer for a record that is already
  // active. Case is ignored, as it is in the repository, so "ab-01" matches an active "AB-01" and
  // no save takes place.
  if (current && hvx::asciiEqualIgnoringCase(*current, cbuuid)) {
    hvx::logWarning(kPairingWarningLog, "Attempted to activate the already-active paired device, ignoring...");
    result = HVXPairedDeviceActivationResultAlreadyActive;
  } else {
    result = pairedDeviceRepository_->activatePairedDeviceWithCBUUID(cbuuid);
  }
  // Runs for every result, including failures, so the published device states match whichever
  // record is active now. Missing keys are not requested here;
  // ensureCommunicationWithActivePairedDeviceIsPossible() does that.
  _updateActiveStateForAllPairedDevices();
  hvx::logDefault(kPairingManagerLog, "Result of activating a paired device with CBUUID %@ is %@", cbuuid,
                  pairingActivationResultDescription(result));
  return result;
}

void HVXPairingManager::deactivatePairedDevices() {
  hvx::logDefault(kPairingManagerLog, "Deactivating paired devices");
  // Changes memory only, so a restart can bring the stored active record back. With no active
  // record, the request chain stops at its next check.
  pairedDeviceRepository_->deactivatePairedDevices();
  _updateActiveStateForAllPairedDevices();
}

void HVXPairingManager::ensureCommunicationWithActivePairedDeviceIsPossible() {
  std::optional<std::string> cbuuid = pairedDeviceUUIDString();
  if (!pairingHasText(cbuuid)) {
    hvx::logDefault(kPairingManagerLog,
                    "Cannot ensure communication is possible because there is no active paired device.");
    return;
  }
  // Starts a fresh chain without delay only when a key is missing, so calling this for a complete
  // device costs no traffic.
  if (isMissingAnyPublicKeyForPairedDeviceWithCBUUID(*cbuuid)) {
    hvx::logDefault(kPairingManagerLog, "Requesting information about the new active paired device.");
    _requestPairedDeviceInfoAfterDelay(0);
  } else {
    hvx::logDefault(kPairingManagerLog,
                    "Requesting information about the new active paired device was unnecessary. Communication is "
                    "possible.");
  }
}

bool HVXPairingManager::setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) {
  if (!payload || payload->empty()) {
    hvx::logWarning(kPairingWarningLog, "%s: received invalid paired device info: %@", __func__, pairingLoggable(payload));
    return false;
  }
  // The payload is applied to whichever record is active now. The identifier is copied so that the
  // later steps keep addressing that same record.
  std::optional<std::string> cbuuid = pairedDeviceUUIDString();
  if (!pairingHasText(cbuuid)) {
    hvx::logWarning(kPairingWarningLog, "%s: invoked when HVXPairingManager did not know about a paired device.",
                    __func__);
    return false;
  }
  // Both values must be read before the update. Comparing them with the state afterwards is what
  // tells a completed pairing from a repeated payload.
  const bool pairedBefore = isPaired();
  const bool missingBefore = isMissingAnyPublicKeyForPairedDeviceWithCBUUID(*cbuuid);
  const bool updated = pairedDeviceRepository_->updatePairedDeviceWithCBUUIDDeviceInfoPayload(*cbuuid, *payload);
  // Publishes the states at once rather than through the main queue, so the neighbours are up to
  // date before any session is resumed below.
  _updateActiveStateForAllPairedDevices(true);
  const bool missingAfter = isMissingAnyPublicKeyForPairedDeviceWithCBUUID(*cbuuid);
  hvx::logDefault(kPairingManagerLog, "Updated paired device? %@ updated state: %@", updated,
                  pairedDeviceRepository_->pairedDeviceWithCBUUID(*cbuuid));
  if (updated) {
    const bool pairedNow = isPaired();
    const bool newlyPaired = pairedNow && !pairedBefore;
    if (newlyPaired) _updatePairedState(true);
    // Negotiation resumes only on the step from missing to complete keys, and only if the local
    // keys are all there and need no regeneration. A second identical payload finds missingBefore
    // false and does not resume it again.
    if (_statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(_pairedDeviceCapabilityFlags()) ==
            kRegenerationUnnecessary &&
        options_.neighbours->hasAllEncryptionKeys() && pairedNow && missingBefore && !missingAfter) {
      hvx::logDefault(kPairingManagerLog, "We were missing keys from the remote device, resuming OTR session negotiation");
      options_.neighbours->resumeSessionNegotiation();
    }
    if (pairedDeviceServiceMinCompatibilityVersion() >= 3) {
      hvx::logDefault(kPairingManagerLog,
                      "This device supports cloud delivery, updating flag to enable it when possbile");
      options_.neighbours->setPendingCloudFlagOnDefaultPeer();
    }
    // Delegates hear of the pairing last, when the system state has been posted. The record is
    // fetched again so that they see the new contents.
    if (newlyPaired) _notifyDelegatesDevicePairedToDevice(pairedDeviceRepository_->pairedDeviceWithCBUUID(*cbuuid));
  }
  return updated;
}

bool HVXPairingManager::
    updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
        const std::string& buildVersion, const std::string& productVersion, const std::string& productName,
        uint32_t pairingProtocolVersion, uint32_t minCompatibilityVersion, uint32_t maxCompatibilityVersion,
        uint16_t serviceMinCompatibilityVersion, uint64_t capabilityFlags, const std::string& deviceUniqueID) {
  hvx::logDefault(kPairingManagerLog, "%s setting version %u", __func__, pairingProtocolVersion);
  // The flags and the key regeneration are dealt with before the check for an active record, so
  // they take effect even when this method goes on to return false.
  _setPairedDeviceCapabilityFlags(capabilityFlags);
  if (_isEncryptionKeyRegenerationSupportedByCapabilityFlags(capabilityFlags)) {
    _regenerateSecuredEncryptionKeysWithCapabilityFlags(capabilityFlags);
  } else if (_markSecuredEncryptionKeysAsRegenerated(false)) {
    hvx::logDefault(kPairingManagerLog, "Marked encryption keys as NOT regenerated when receiving capability flags.");
  } else {
    hvx::logDefault(kPairingManagerLog,
                    "Unable to mark encryption keys as NOT regenerated when receiving capability flags.");
    // The mark could not be written, so this remembers that the reset is still due.
    isPendingResetOfKeyRegenerationFlag_ = true;
  }
  PairedDeviceRef device = active();
  if (!device || !pairingHasText(device->cbuuid())) {
    hvx::logWarning(kPairingWarningLog,
                    "Cannot update paired device build version, product version, etc. because there is no active "
                    "paired device.");
    return false;
  }
  // The old values are read before the repository call; afterwards there would be nothing left to
  // tell which kind of change took place.
  const std::optional<std::string> oldBuild = device->buildVersion();
  const std::optional<std::string> oldProductVersion = device->productVersion();
  const std::optional<std::string> oldProductName = device->productName();
  const uint32_t oldProtocol = device->pairingProtocolVersion();
  const uint32_t oldMin = device->minCompatibilityVersion();
  const uint32_t oldMax = device->maxCompatibilityVersion();
  // Cut to 16 bits to match the incoming type. Otherwise a stored 0x10003 would differ from a
  // received 3 on every call and the cloud flag would be set again.
  const uint32_t oldServiceMin = device->serviceMinCompatibilityVersion() & 0xFFFFu;
  hvx::logDefault(kPairingManagerLog, "buildVersion                   %@ vs %@", oldBuild, buildVersion);
  hvx::logDefault(kPairingManagerLog, "productVersion                 %@ vs %@", oldProductVersion, productVersion);
  hvx::logDefault(kPairingManagerLog, "productName                    %@ vs %@", oldProductName, productName);
  hvx::logDefault(kPairingManagerLog, "pairingProtocolVersion         %d vs %d", oldProtocol, pairingProtocolVersion);
  hvx::logDefault(kPairingManagerLog, "minCompatibilityVersion        %d vs %d", oldMin, minCompatibilityVersion);
  hvx::logDefault(kPairingManagerLog, "maxCompatibilityVersion        %d vs %d", oldMax, maxCompatibilityVersion);
  hvx::logDefault(kPairingManagerLog, "serviceMinCompatibilityVersion %d vs %d", oldServiceMin,
                  serviceMinCompatibilityVersion);
  const bool result =
      pairedDeviceRepository_
          ->updatePairedDeviceWithCBUUIDDeviceUniqueIDBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersion(
              *device->cbuuid(), deviceUniqueID, buildVersion, productVersion, productName, pairingProtocolVersion,
              minCompatibilityVersion, maxCompatibilityVersion, serviceMinCompatibilityVersion);
  // The repository also answers true when nothing changed, so the comparisons below decide whether
  // delegates are told at all. An incomplete device is stored without telling anyone.
  if (result && isPaired()) {
    std::optional<hvx::ValueDictionary> form = pairedDevice();
    // A change in build, product version or name is reported as a device update, even if protocol
    // numbers changed too. If only the numbers differ, say a maximum version going from 14 to 15,
    // delegates get the protocol call. If all are equal, neither is sent.
    if (pairingEqualStrings(oldBuild, buildVersion) && pairingEqualStrings(oldProductVersion, productVersion) &&
        pairingEqualStrings(oldProductName, productName)) {
      if (oldProtocol != pairingProtocolVersion || oldMin != minCompatibilityVersion ||
          oldMax != maxCompatibilityVersion) {
        hvx::logDefault(kPairingManagerLog, "Notifying all HVX accounts protocol information is different: %@",
                        pairingLoggable(form));
        _notifyDelegatesWithBlock(
            [&](HVXPairingManagerDelegate& delegate) { delegate.didUpdateProtocolForPairedDevice(form); });
      }
    } else {
      hvx::logDefault(kPairingManagerLog, "Notifying all HVX accounts paired device updated: %@", pairingLoggable(form));
      _notifyDelegatesWithBlock([&](HVXPairingManagerDelegate& delegate) { delegate.didUpdatePairedDevice(form); });
    }
    // Acts only on a change that ends at 3 or above: 2 to 3 sets the flag and 3 to 3 does not.
    // setPairedDeviceInfo() has no such comparison and sets it after every successful update.
    if (serviceMinCompatibilityVersion >= 3 && serviceMinCompatibilityVersion != oldServiceMin) {
      hvx::logDefault(kPairingManagerLog,
                      "This device now supports cloud delivery, updating flag to enable it when possbile");
      options_.neighbours->setPendingCloudFlagOnDefaultPeer();
    }
  }
  return result;
}

// ---- pairing state and the published device states ----

void HVXPairingManager::_updatePairedState(bool paired) {
  // The state is written before the post below, because a process woken by the notification reads
  // the state through its own token and would otherwise still see the old value.
  if (options_.notify) options_.notify->setState(pairingStateToken_, paired ? 1 : 0);
  hvx::logDefault(kPairingManagerLog, "%s Updating notify token state to: isPaired %llu", __func__,
                  static_cast<uint64_t>(paired ? 1 : 0));
  // Posted even when the value is the same as before, so observers must read the state and not
  // take each post as a change.
  if (options_.notify) options_.notify->post(pairingStateName_);
}

void HVXPairingManager::_updateActiveStateForAllPairedDevices(bool now) {
  hvx::logDefault(kPairingManagerLog, "Update notifier state for paired devices");
  // Works on a snapshot, so the repository's lock is not held while the neighbours are called and
  // they may query the records themselves.
  std::vector<PairedDeviceRef> devices = pairedDeviceRepository_->allPairedDevices();
  hvx::logDefault(kPairingManagerLog, "All devices count: %@", static_cast<uint64_t>(devices.size()));
  for (const PairedDeviceRef& device : devices) {
    hvx::logDefault(kPairingManagerLog, "Checking %@", device->shortDescription());
    std::optional<std::string> uniqueID = device->uniqueID();
    if (!uniqueID) continue;  // a record still pairing has no state name yet
    if (now) {
      options_.neighbours->updateStateForDeviceWithUniqueID(*uniqueID);
    } else {
      // Each record gets its own task on the main queue, with a copy of the ID and a weak
      // reference. The task does not depend on the manager, and does nothing if the neighbours are
      // gone by the time it runs.
      std::weak_ptr<PairingManagerNeighbours> neighbours = options_.neighbours;
      platform::Queue::main().async([neighbours, id = *uniqueID] {
        if (auto strong = neighbours.lock()) strong->updateStateForDeviceWithUniqueID(id);
      });
    }
  }
}

}  // namespace hvx::pairing
