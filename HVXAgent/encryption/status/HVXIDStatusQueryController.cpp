// The ID-status controller's cache: reads, sets, updates, observers, and the persisted form.
#include "HVXAgent/encryption/status/HVXIDStatusQueryController.h"

#include <cmath>
#include <utility>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/HVXBagUtilities.h"
#include "HVXAgent/encryption/status/IDStatusLog.h"
#include "HVXAgent/encryption/status/IDStatusURIs.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/process/Process.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::encryption {

namespace {

// Registration and removal use this one name; if they differed, the destructor would leave the
// flush registered.
constexpr const char* kPreExitFlushName = "ID-status cache";

}  // namespace

// The hooks are installed after the shared pointer exists, because weak_from_this gives an empty
// pointer while the constructor is still running, and every callback would then do nothing.
std::shared_ptr<HVXIDStatusQueryController> HVXIDStatusQueryController::create() {
  std::shared_ptr<HVXIDStatusQueryController> controller(new HVXIDStatusQueryController());
  controller->start();
  return controller;
}

void HVXIDStatusQueryController::start() {
  // Callbacks hold only this weak pointer, so the peer manager and the exit hook do not keep the
  // controller alive, and a callback that arrives after its destruction does nothing.
  std::weak_ptr<HVXIDStatusQueryController> weak = weak_from_this();
  if (std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance()) {
    peers->addCompletionBlockForToken(
        [weak](const std::string& fromURI, const hvx::Value& results, const std::string& service, bool success,
               const std::optional<hvx::Value>& errors, bool) {
          if (auto self = weak.lock()) self->peerQueryCompleted(fromURI, results, service, success, errors);
        },
        std::string(kPeerObserverToken));
    peers->addPurgeClientDataBlockForToken(
        [weak](const std::string& service, const hvx::Data&, const std::string& uri, const std::string& fromURI) {
          if (auto self = weak.lock()) self->peerClientDataPurged(service, uri, fromURI);
        },
        std::string(kPeerObserverToken));
  }
  // A change made less than 120 s before an orderly exit would otherwise never reach the domain.
  platform::Process::registerPreExitFlush(kPreExitFlushName, [weak] {
    if (auto self = weak.lock()) self->runPreExitFlush();
  });
}

// Undoes what start installed, using the same name and token. The timer is invalidated directly
// and nothing is saved here.
HVXIDStatusQueryController::~HVXIDStatusQueryController() {
  platform::Process::unregisterPreExitFlush(kPreExitFlushName);
  if (purgeTimer_) purgeTimer_->invalidate();
  if (std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance()) {
    peers->removeCompletionBlockForToken(std::string(kPeerObserverToken));
    peers->removePurgeClientDataBlockForToken(std::string(kPeerObserverToken));
  }
}

// True means that a load was attempted since the last flush, even if the domain turned out to be
// empty.
bool HVXIDStatusQueryController::isLoaded() const {
  std::lock_guard guard(lock_);
  return loaded_;
}

// ---- cache reads and sets ----

double HVXIDStatusQueryController::timeToCacheURI(const std::string& uri, const std::string& fromURI,
                                                  const std::string& service, int64_t status) const {
  // The peer manager's answer takes precedence because it can depend on both URIs; the fallback
  // knows only the status and the service.
  if (std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance()) {
    return peers->timeToCacheURIFromURIServiceForStatus(uri, fromURI, service, static_cast<uint64_t>(status));
  }
  return HVXBagUtilities::timeToCacheResultsForIDStatusForService(static_cast<uint64_t>(status), service);
}

// The from-URI plays no part in the lookup, as records are kept by service and then by URI. This
// read loads the cache if needed but does not postpone the purge.
int64_t HVXIDStatusQueryController::_IDStatusForURIFromURIFromService(const std::string& uri, const std::string&,
                                                                      const std::string& service) {
  loadWithoutRearming();
  if (!isValidIDStatusURI(normaliseIDStatusURI(uri))) return kIDStatusInvalid;
  return storedStatus(uri, service);
}

// Unknown stands for every kind of gap: no cache, no such service, no such URI, or a record that
// holds a date but no status yet. The URI must be spelled exactly as the key it was stored under.
int64_t HVXIDStatusQueryController::storedStatus(const std::string& uri, const std::string& service) {
  std::lock_guard guard(lock_);
  if (!idStatusCache_) return kIDStatusUnknown;
  auto records = idStatusCache_->find(service);
  if (records == idStatusCache_->end()) return kIDStatusUnknown;
  auto record = records->second.find(uri);
  if (record == records->second.end()) return kIDStatusUnknown;
  return record->second.status.value_or(kIDStatusUnknown);
}

// Looks only at what is in memory and never triggers a load, unlike the status reads. After a
// flush it gives none until some other call has loaded the cache again.
std::optional<double> HVXIDStatusQueryController::_lookupDateForURIFromURIFromService(const std::string& uri,
                                                                                     const std::string&,
                                                                                     const std::string& service) {
  std::lock_guard guard(lock_);
  if (!idStatusCache_) return std::nullopt;
  auto records = idStatusCache_->find(service);
  if (records == idStatusCache_->end()) return std::nullopt;
  auto record = records->second.find(uri);
  if (record == records->second.end()) return std::nullopt;
  return record->second.lookupDate;
}

// The first call loads the cache and postpones the purge; the load inside cachedStatus then
// usually finds nothing left to do.
int64_t HVXIDStatusQueryController::cachedIDStatusForIDFromURIFromService(const std::string& ID,
                                                                          const std::string& fromURI,
                                                                          const std::string& service) {
  _loadIfNeeded();
  return cachedStatus(ID, fromURI, service);
}

// Shared by the single and the batch read, and does not touch the purge timer itself. The lookup
// uses the normalised URI, the same form that the setter stores.
int64_t HVXIDStatusQueryController::cachedStatus(const std::string& ID, const std::string& fromURI,
                                                 const std::string& service) {
  const NormalisedIDStatusURI normalised = normaliseIDStatusURI(ID);
  // This test comes before the URI test, so an invalid URI together with an empty service gives
  // unknown, not invalid.
  if (service.empty() || fromURI.empty()) {
    QLLog(kIDQueryLog, " => Bogus ID query for: %@   ignoring this", loggableURI(normalised.uri));
    QLLog(kIDQueryLog, " => From URI: %@", loggableURI(fromURI));
    QLLog(kIDQueryLog, " => From Service: %@", service);
    return kIDStatusUnknown;
  }
  if (!isValidIDStatusURI(normalised)) {
    QLLog(kIDQueryLog, " => Bogus ID query for: %@   ignoring this", loggableURI(normalised.uri));
    return kIDStatusInvalid;
  }
  loadWithoutRearming();
  return storedStatus(normalised.uri, service);
}

void HVXIDStatusQueryController::setCachedIDStatusForIDFromURIFromService(int64_t status, const std::string& ID,
                                                                          const std::string& fromURI,
                                                                          const std::string& service) {
  _loadIfNeeded();
  const NormalisedIDStatusURI normalised = normaliseIDStatusURI(ID);
  if (!service.empty() && !fromURI.empty() && isValidIDStatusURI(normalised)) {
    // A set is a batch of one marked as successful, so it follows the update rules below: setting
    // unknown keeps an earlier answer instead of erasing it.
    _updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError({{normalised.uri, status}}, fromURI, service, true,
                                                                   false);
    return;
  }
  QLLog(kIDQueryLog, " => Bogus ID for: %@   ignoring this", loggableURI(normalised.uri));
  if (service.empty() || fromURI.empty()) {
    QLLog(kIDQueryLog, " => From URI: %@", loggableURI(fromURI));
    QLLog(kIDQueryLog, " => From Service: %@", service);
  }
}

hvx::Value HVXIDStatusQueryController::_cachedResultsForURIsFromURIFromService(const std::vector<std::string>& uris,
                                                                               const std::string& fromURI,
                                                                               const std::string& service) {
  hvx::ValueDictionary statuses;
  statuses.reserve(uris.size());
  for (const std::string& uri : uris) {
    // The answer is keyed by the URI as the caller wrote it, though the lookup uses the normalised
    // form, so callers can match results to their own strings. Bogus URIs get an entry too, with
    // the invalid status.
    statuses.set(uri, hvx::Value(cachedStatus(uri, fromURI, service)));
  }
  hvx::ValueDictionary map;
  map.set(service, hvx::Value(std::move(statuses)));
  return hvx::Value(std::move(map));
}

namespace {

hvx::Value statusesOf(const IDStatusRecords& records) {
  hvx::ValueDictionary statuses;
  for (const auto& [uri, record] : records) {
    // A URI first seen with an unknown result has a record with a date alone; it is left out here
    // and not reported as unknown.
    if (record.status) statuses.set(uri, hvx::Value(*record.status));
  }
  return hvx::Value(std::move(statuses));
}

}  // namespace

std::optional<hvx::Value> HVXIDStatusQueryController::currentCacheForService(const std::string& service) {
  // None is reserved for an empty service name. A service without records still gives a map that
  // has its key, with an empty map under it.
  if (service.empty()) return std::nullopt;
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  hvx::ValueDictionary map;
  const IDStatusRecords none;
  // Without a cache the iterator is only a placeholder. The next line tests the cache first, so
  // the placeholder is never compared or dereferenced.
  auto found = idStatusCache_ ? idStatusCache_->find(service) : IDStatusCache::iterator();
  map.set(service, statusesOf(idStatusCache_ && found != idStatusCache_->end() ? found->second : none));
  hvx::Value result(std::move(map));
  if (QLWillLog(kPeerCacheLog)) {
    QLAlwaysLog(kPeerCacheLog, "Current cache for service: %@  cache: %@", service, describeStatusMap(result));
  }
  return result;
}

hvx::Value HVXIDStatusQueryController::currentCache() {
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  hvx::ValueDictionary all;
  if (idStatusCache_) {
    for (const auto& [service, records] : *idStatusCache_) all.set(service, statusesOf(records));
  }
  return hvx::Value(std::move(all));
}

// ---- cache updates ----

void HVXIDStatusQueryController::_updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError(
    const StatusUpdates& updates, const std::string& fromURI, const std::string& service, bool success,
    bool hadError) {
  // The three refusals come before the load, so a rejected update neither reads the domain nor
  // postpones the purge.
  if (updates.empty()) {
    QLLog(kIDQueryLog, "No updates, ignoring...");
    return;
  }
  if (fromURI.empty()) {
    QLLog(kIDQueryLog, "No fromURI, ignoring...");
    return;
  }
  if (service.empty()) {
    QLLog(kIDQueryLog, "No fromService, ignoring...");
    return;
  }
  _loadIfNeeded();
  std::lock_guard guard(lock_);
  // The service's records are copied, changed as a whole and put back at the end. The lock is held
  // throughout, so no reader under it sees half a batch.
  IDStatusRecords records;
  if (idStatusCache_) {
    if (auto found = idStatusCache_->find(service); found != idStatusCache_->end()) records = found->second;
  }
  // One clock reading serves the whole batch, so its records do not age apart because of the loop.
  const double now = platform::Clock::now();
  QLLog(kIDQueryLog, "Caching ID query responses: %@   date: %f   from URI: %@   from Service: %@",
        QLWillLog(kIDQueryLog) ? describeUpdates(updates) : std::string(), now, loggableURI(fromURI), service);
  for (const auto& [uri, status] : updates) {
    // An invalid answer about the sender's own URI is dropped entirely: neither the status nor the
    // lookup date of an existing record changes. Letters are compared without regard to case,
    // since the same address may be written differently on the two sides.
    if (status == kIDStatusInvalid && hvx::asciiEqualIgnoringCase(uri, fromURI)) {
      QLLog(kIDQueryLog, "Trying to cache Invalid for ourselves, ignoring...");
      continue;
    }
    IDStatusRecord record;
    // Starting from the existing record lets an earlier status survive when the new answer is not
    // stored. A status other than valid, invalid or unknown therefore only renews the date.
    if (auto found = records.find(uri); found != records.end()) record = found->second;
    record.lookupDate = now;
    const int64_t previous = record.status.value_or(kIDStatusUnknown);
    if (status == kIDStatusValid || status == kIDStatusInvalid) {
      record.status = status;
    } else if (status == kIDStatusUnknown) {
      // The previous answer stays, and counts as fresh for the unknown-result time from now.
      const double unknownTime = HVXBagUtilities::timeToCacheResultsForIDStatusForService(kIDStatusUnknown, service);
      // This is the lifetime of the answer being kept, not of the new one, because the age of the
      // record will later be measured against the status it holds.
      const double previousTime = timeToCacheURI(uri, fromURI, service, previous);
      // For example, at time 1000 with 60 s for unknown and 600 s for the previous answer, the
      // date becomes 460. The old answer then runs out at 460 + 600 = 1060, which is 60 s from
      // now. If both times are equal, the date is simply now.
      const double adjusted = now + unknownTime - previousTime;
      // An infinite cache time would give an infinite date or no number at all; in that case the
      // plain current time set above stays.
      if (std::isfinite(adjusted)) record.lookupDate = adjusted;
    }
    // A URI without a record gets one even for an unknown result, with the date filled in and the
    // status left out.
    records[uri] = record;
    // This decides only about a debug line; the record has already been written by then.
    if (status == kIDStatusUnknown && !success && !hadError) {
      hvx::logDebug(kIDQueryLog, " => Ignoring update to unknown, just updating the cache");
    }
  }
  // This happens when every update was skipped and the service had no records before. The
  // service's entry goes, and an empty cache becomes no cache, the state that the readers test
  // for.
  if (records.empty()) {
    if (idStatusCache_) {
      idStatusCache_->erase(service);
      if (idStatusCache_->empty()) idStatusCache_.reset();
    }
  } else {
    if (!idStatusCache_) idStatusCache_.emplace();
    (*idStatusCache_)[service] = std::move(records);
  }
  // On the main queue this runs in place while the lock is held; from elsewhere it is posted and
  // takes effect later.
  _setPurgeTimer();
}

// ---- observers ----

void HVXIDStatusQueryController::addCompletionBlockForUniqueIdentifier(
    IDStatusCompletion completion, const std::optional<std::string>& uniqueIdentifier) {
  if (!uniqueIdentifier || uniqueIdentifier->empty()) {
    QLLog(kIDQueryLog, "Empty uniqueID %@ for adding completion block", uniqueIdentifier.value_or("(null)"));
    return;
  }
  if (!completion) {
    QLLog(kIDQueryLog, "Empty completion block for uniqueID %@", *uniqueIdentifier);
    return;
  }
  // The map exists only while there are observers. Adding under an identifier already in use
  // replaces its block, so each identifier has one at most.
  if (!completionBlocks_) completionBlocks_.emplace();
  (*completionBlocks_)[*uniqueIdentifier] = std::move(completion);
  QLLog(kIDQueryLog, "Completion block for uniqueID %@ added %@", *uniqueIdentifier, "(block)");
}

void HVXIDStatusQueryController::removeCompletionBlockForUniqueIdentifier(
    const std::optional<std::string>& uniqueIdentifier) {
  if (!uniqueIdentifier || uniqueIdentifier->empty()) {
    QLLog(kIDQueryLog, "Empty uniqueID %@ for removing completion block", uniqueIdentifier.value_or("(null)"));
    return;
  }
  if (completionBlocks_) {
    completionBlocks_->erase(*uniqueIdentifier);
    // Dropping the empty map lets the sending method return at once when nobody listens.
    if (completionBlocks_->empty()) completionBlocks_.reset();
  }
  QLLog(kIDQueryLog, "Removed completion block for uniqueID %@", *uniqueIdentifier);
}

void HVXIDStatusQueryController::_sendIDStatusChangesForServiceURISuccessError(
    const std::optional<hvx::Value>& updates, const std::string& service, const std::string& fromURI, bool success,
    const std::optional<HVXError>& error) {
  if (service.empty() || fromURI.empty()) {
    QLLog(kIDQueryLog, "Empty service or URI to send ID status changes");
    return;
  }
  // The updates are turned into text only if this log is on, which spares a walk through a large
  // map.
  QLLog(kIDQueryLog, "Sending id status changes %@ for service %@ URI %@ success %@ error %@",
        !QLWillLog(kIDQueryLog) ? std::string() : updates ? describeStatusMap(*updates) : std::string("(null)"),
        service, loggableURI(fromURI),
        success ? "YES" : "NO", error ? error->description() : std::string("(null)"));
  if (!completionBlocks_) return;
  std::vector<std::string> identifiers;
  // The identifiers are copied first because a block may add or remove observers, which would
  // upset an iteration over the map itself. Observers added during the round wait for the next
  // one.
  for (const auto& [identifier, block] : *completionBlocks_) identifiers.push_back(identifier);
  // Missing updates are still delivered, as a default value, so observers also hear about failures
  // that brought no results.
  const hvx::Value delivered = updates.value_or(hvx::Value());
  for (const std::string& identifier : identifiers) {
    // Map and entry are looked up anew before each call. If the first block removes the second
    // observer, that one is skipped; if the last observer is removed, the map is gone and the loop
    // ends.
    if (!completionBlocks_) break;
    auto found = completionBlocks_->find(identifier);
    if (found == completionBlocks_->end()) continue;
    IDStatusCompletion block = found->second;  // an observer may remove itself
    block(delivered, fromURI, service, success, error);
  }
}

// ---- loading, purging and saving ----

void HVXIDStatusQueryController::_loadIfNeeded() {
  // The variant for real uses of the cache: each call pushes the purge back, while the plain load
  // leaves the timer as it is.
  loadWithoutRearming();
  _setPurgeTimer();
}

void HVXIDStatusQueryController::loadWithoutRearming() {
  // Test, mark and load happen under one lock, so two threads cannot both load. The load takes the
  // same lock again, as do several callers in this class, so it has to stay a recursive one.
  std::lock_guard guard(lock_);
  if (loaded_) return;
  // Set before the result is known, so an empty domain is read once and not again at each lookup.
  loaded_ = true;
  _loadCache();
}

void HVXIDStatusQueryController::_loadCache() {
  std::lock_guard guard(lock_);
  const hvx::ValueDictionary values = QLCopyDomainValues(kIDStatusCacheDomain);
  if (values.empty()) {
    QLLog(kIDQueryLog, "Loaded cache, but empty");
    return;
  }
  IDStatusCache loaded = decodeIDStatusCache(values);
  if (!loaded.empty()) {
    if (!idStatusCache_) idStatusCache_.emplace();
    // A decoded service replaces the whole entry of that service in memory; records are not merged
    // URI by URI.
    for (auto& [service, records] : loaded) (*idStatusCache_)[service] = std::move(records);
  }
  QLLog(kIDQueryLog, "Loaded cache: %d items", static_cast<int64_t>(idStatusCache_ ? idStatusCache_->size() : 0));
}

// Writes each cached service under its own name and the format version beside them. With no cache
// in memory, only the version is handed over.
void HVXIDStatusQueryController::_saveCache() {
  std::lock_guard guard(lock_);
  hvx::ValueDictionary toSet;
  if (idStatusCache_) {
    for (const auto& [service, records] : *idStatusCache_) {
      if (service == kIDStatusCacheVersionKey) continue;  // would overwrite the version
      toSet.set(service, encodeIDStatusRecords(records));
    }
  }
  toSet.set(std::string(kIDStatusCacheVersionKey), hvx::Value(kIDStatusCacheVersion));
  QLLog(kIDQueryLog, "Saving cache: %d items", static_cast<int64_t>(idStatusCache_ ? idStatusCache_->size() : 0));
  // A refused write is logged and not reported to the caller, and the domain is synchronised
  // either way.
  if (!QLSetDomainValues(kIDStatusCacheDomain, toSet, {})) {
    QLWarn(kIDQueryLog, "Could not save the ID status cache");
  }
  QLSyncronizeDomainPreferences(kIDStatusCacheDomain);
}

// Saves and then empties the memory, under one lock. The save must come before the reset, or it
// would find no cache and write the version alone. Clearing the loaded mark makes the next use
// read the domain again.
void HVXIDStatusQueryController::_flush() {
  cancelPurgeTimer();
  std::lock_guard guard(lock_);
  loaded_ = false;
  QLLog(kIDQueryLog, "Forcing save of peer cache");
  _saveCache();
  QLLog(kIDQueryLog, "Forcing flush of peer cache");
  idStatusCache_.reset();
}

// Keeps the timer steps on the main queue. A caller already there has the step done on return, but
// a caller elsewhere continues before it has run, and a controller destroyed in the meantime skips
// it.
void HVXIDStatusQueryController::onMainQueue(void (HVXIDStatusQueryController::*step)()) {
  if (platform::Queue::main().isCurrent()) {
    (this->*step)();
    return;
  }
  std::weak_ptr<HVXIDStatusQueryController> weak = weak_from_this();
  platform::Queue::main().async([weak, step] {
    if (auto self = weak.lock()) ((*self).*step)();
  });
}

// Re-armed at every use.
void HVXIDStatusQueryController::_setPurgeTimer() { onMainQueue(&HVXIDStatusQueryController::purgeEnqueue); }

void HVXIDStatusQueryController::purgeEnqueue() {
  // A running timer is moved, not replaced, so there is one at a time. With a delay of 120 s, a
  // use at 0 s and another at 100 s lead to a single flush at about 220 s.
  if (purgeTimer_ && purgeTimer_->isValid()) {
    purgeTimer_->setFireTimeInterval(kPurgeDelaySeconds);
    return;
  }
  std::weak_ptr<HVXIDStatusQueryController> weak = weak_from_this();
  purgeTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kPurgeDelaySeconds, kPurgeTimerName, false, [weak](QLTimer*) {
        // The flush cancels the timer that fired, so the next use finds none and creates a new
        // one.
        if (auto self = weak.lock()) self->_flush();
      });
}

// In place on the main queue: a cancellation posted for later would also stop the timer that a
// use in between re-armed, and leave the loaded cache without its flush.
void HVXIDStatusQueryController::cancelPurgeTimer() { onMainQueue(&HVXIDStatusQueryController::purgeCancel); }

void HVXIDStatusQueryController::purgeCancel() {
  if (purgeTimer_) purgeTimer_->invalidate();
  purgeTimer_.reset();
}

void HVXIDStatusQueryController::runPreExitFlush() {
  // Held across the test and the flush, so that no other thread can flush in between and leave
  // this one to save an emptied cache.
  std::lock_guard guard(lock_);
  if (!loaded_) return;  // nothing in memory that the domain lacks
  _flush();
}

void HVXIDStatusQueryController::clearCache() {
  cancelPurgeTimer();
  std::lock_guard guard(lock_);
  QLLog(kIDQueryLog, "**** Forcing deleting of peer cache ****");
  // Loading first brings in the services that exist only in the domain, so they are cleared as
  // well. It also arms the timer again, which the flush below cancels.
  _loadIfNeeded();
  if (idStatusCache_) {
    // The records go but the service names stay, so the save in the flush still writes an entry
    // for each service, now encoded from no records.
    for (auto& [service, records] : *idStatusCache_) records.clear();
  }
  QLLog(kIDQueryLog, "Forcing flush of peer cache");
  _flush();
}

}  // namespace hvx::encryption
