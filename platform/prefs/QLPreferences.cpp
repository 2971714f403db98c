/*
 * Offers preference access as free functions over the one shared store. Application getters answer
 * from the cache, and so do the domain getters with Cached in their names; the other domain
 * getters look at the disk first. Without a store, reads give an empty result or the default and
 * writes return false. Application preferences can also be re-read later on the main queue, where
 * an atomic mark merges calls made while a run is pending and a recorded start time spaces the
 * runs.
 */
#include "platform/prefs/QLPreferences.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"

using platform::PreferenceStore;
using platform::SharedPreferenceStore;
using Freshness = platform::PreferenceStore::Freshness;

namespace {

std::optional<hvx::Value> read(std::string_view domain, std::string_view key, Freshness freshness) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return std::nullopt;
  return store->valueForKey(domain, key, freshness);
}

// None means that the caller picks the default, which is how an absent key turns into false or 0
// in the getters below.
template <class T>
std::optional<T> readAs(std::string_view domain, std::string_view key, Freshness freshness) {
  std::optional<hvx::Value> value = read(domain, key, freshness);
  if (!value) return std::nullopt;
  return value->as<T>();
}

bool write(std::string_view domain, const std::string& key, const std::optional<hvx::Value>& value) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return false;
  return store->setValueForKey(domain, key, value);
}

bool synchronize(std::string_view domain) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return false;
  return store->synchronize(domain);
}

// The pending deferred synchronisation, 0 when none. The token that clears it goes with the
// task, so a task dropped unrun (an engine torn down) does not leave later calls waiting.
std::atomic<uint64_t> pendingSynchronization{0};
// Raised before use, so the first id is 1 and 0 stays free to mean that nothing is pending.
std::atomic<uint64_t> synchronizationCounter{0};

struct PendingSynchronization {
  uint64_t id;
  ~PendingSynchronization() {
    uint64_t expected = id;
    // Clears the mark only if it is still this token's. Say run 5 cleared the mark when it began
    // and a new call then set 6: when token 5 is destroyed the comparison fails and 6 stays
    // pending.
    pendingSynchronization.compare_exchange_strong(expected, 0);
  }
};

// When the last deferred run started (monotonic seconds), and under which engine: a burst of
// calls (a client that sets up again and again) costs one look at the file per interval.
constexpr double kSynchronizationIntervalSeconds = 1.0;
// Guards the two values below, which must be read and written as a pair.
std::mutex lastSynchronizationMutex;
double lastSynchronizationAt = 0;
uint64_t lastSynchronizationEngine = 0;

// With the last run at 10.0, a call at 10.3 gets 0.7 and a call at 11.2 gets 0. A time recorded
// under another engine generation is ignored, so a new engine's first run does not wait.
double secondsUntilNextSynchronization() {
  const uint64_t engine = platform::Engine::current().generation();
  std::lock_guard<std::mutex> lock(lastSynchronizationMutex);
  if (lastSynchronizationEngine != engine) return 0;
  const double next = lastSynchronizationAt + kSynchronizationIntervalSeconds;
  const double now = platform::Clock::monotonicNow();
  return next > now ? next - now : 0;
}

// Called as a run starts, so the interval is measured from start to start, not from the end of the
// read.
void noteSynchronization() {
  std::lock_guard<std::mutex> lock(lastSynchronizationMutex);
  lastSynchronizationAt = platform::Clock::monotonicNow();
  lastSynchronizationEngine = platform::Engine::current().generation();
}

}  // namespace

bool QLGetAppBoolForKey(std::string_view key) {
  return readAs<bool>(SharedPreferenceStore::applicationDomain(), key, Freshness::Cached).value_or(false);
}

int64_t QLGetAppIntForKey(std::string_view key) {
  return readAs<int64_t>(SharedPreferenceStore::applicationDomain(), key, Freshness::Cached).value_or(0);
}

std::optional<hvx::Value> QLGetAppValueForKey(std::string_view key) {
  return read(SharedPreferenceStore::applicationDomain(), key, Freshness::Cached);
}

bool QLSetAppBoolForKey(const std::string& key, bool value) {
  return write(SharedPreferenceStore::applicationDomain(), key, hvx::Value(value));
}

bool QLSetAppIntForKey(const std::string& key, int64_t value) {
  return write(SharedPreferenceStore::applicationDomain(), key, hvx::Value(value));
}

bool QLSetAppValueForKey(const std::string& key, const std::optional<hvx::Value>& value) {
  return write(SharedPreferenceStore::applicationDomain(), key, value);
}

// An empty value is what makes the store erase the key; removing a key that is not there also
// succeeds, without a write.
bool QLRemoveAppValueForKey(const std::string& key) {
  return write(SharedPreferenceStore::applicationDomain(), key, std::nullopt);
}

bool QLSyncronizeAppPreferences() { return synchronize(SharedPreferenceStore::applicationDomain()); }

// Claims the mark, then queues one run on the main queue, at once or after what is left of the
// interval. The caller does not wait for the read and gets no result.
void QLSyncronizeAppPreferencesLater() {
  const uint64_t id = ++synchronizationCounter;
  uint64_t none = 0;
  if (!pendingSynchronization.compare_exchange_strong(none, id)) return;  // one is already on its way
  // Built in place: a temporary's destructor would clear the mark at once.
  std::shared_ptr<PendingSynchronization> token(new PendingSynchronization{id});
  // The task holds the token through a shared pointer, so copies of the task share one token and
  // its destructor runs when the last of them is gone, whether or not the task ran.
  auto run = [token] {
    uint64_t expected = token->id;
    // The mark is cleared before the file is looked at. Cleared afterwards, a call made during the
    // read would be dropped although the read might have missed the change it was about.
    pendingSynchronization.compare_exchange_strong(expected, 0);
    noteSynchronization();
    QLSyncronizeAppPreferences();
  };
  const double wait = secondsUntilNextSynchronization();
  if (wait > 0) {
    platform::Queue::main().after(wait, std::move(run));
  } else {
    platform::Queue::main().async(std::move(run));
  }
}

bool QLGetDomainBoolForKey(std::string_view domain, std::string_view key) {
  return readAs<bool>(domain, key, Freshness::CheckDisk).value_or(false);
}

// The default also stands in when there is no store or the domain cannot be read, so a caller
// cannot tell these cases from an absent key.
bool QLGetDomainBoolForKeyWithDefaultValue(std::string_view domain, std::string_view key, bool defaultValue) {
  return readAs<bool>(domain, key, Freshness::CheckDisk).value_or(defaultValue);
}

int64_t QLGetDomainIntForKey(std::string_view domain, std::string_view key) {
  return readAs<int64_t>(domain, key, Freshness::CheckDisk).value_or(0);
}

std::optional<hvx::Value> QLGetDomainValueForKey(std::string_view domain, std::string_view key) {
  return read(domain, key, Freshness::CheckDisk);
}

// Does not notice a change made by another process until something re-reads the domain, such as a
// getter that looks at the disk or QLSyncronizeDomainPreferences().
bool QLGetCachedDomainBoolForKey(std::string_view domain, std::string_view key) {
  return readAs<bool>(domain, key, Freshness::Cached).value_or(false);
}

int64_t QLGetCachedDomainIntForKey(std::string_view domain, std::string_view key) {
  return readAs<int64_t>(domain, key, Freshness::Cached).value_or(0);
}

std::optional<hvx::Value> QLGetCachedDomainValueForKey(std::string_view domain, std::string_view key) {
  return read(domain, key, Freshness::Cached);
}

bool QLSetDomainBoolForKey(std::string_view domain, const std::string& key, bool value) {
  return write(domain, key, hvx::Value(value));
}

bool QLSetDomainIntForKey(std::string_view domain, const std::string& key, int64_t value) {
  return write(domain, key, hvx::Value(value));
}

bool QLSetDomainValueForKey(std::string_view domain, const std::string& key, const std::optional<hvx::Value>& value) {
  return write(domain, key, value);
}

bool QLRemoveDomainValueForKey(std::string_view domain, const std::string& key) {
  return write(domain, key, std::nullopt);
}

std::vector<std::string> QLCopyDomainKeyList(std::string_view domain) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return {};
  return store->keyList(domain, Freshness::CheckDisk);
}

hvx::ValueDictionary QLCopyDomainValues(std::string_view domain) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return {};
  return store->allValues(domain, Freshness::CheckDisk);
}

// Picks from one copy of the whole domain, so the values belong together even if a write happens
// meanwhile; a separate read per key could mix old and new. Keys the domain lacks are left out,
// and a repeated key just sets the same value again.
hvx::ValueDictionary QLCopyDomainValuesForKeys(std::string_view domain, const std::vector<std::string>& keys) {
  hvx::ValueDictionary all = QLCopyDomainValues(domain);
  hvx::ValueDictionary chosen;
  for (const std::string& key : keys) {
    if (const hvx::Value* value = all.find(key)) chosen.set(key, *value);
  }
  return chosen;
}

// Goes to the store as one change, so the file is replaced at most once and other readers see
// either none or all of the edits.
bool QLSetDomainValues(std::string_view domain, const hvx::ValueDictionary& toSet,
                       const std::vector<std::string>& toRemove) {
  std::shared_ptr<PreferenceStore> store = SharedPreferenceStore::get();
  if (!store) return false;
  return store->setValues(domain, toSet, toRemove);
}

bool QLSyncronizeDomainPreferences(std::string_view domain) { return synchronize(domain); }
