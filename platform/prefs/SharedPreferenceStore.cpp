/*
 * Gives the process one preference store and one application domain name. The store lives in the
 * hvx::Instances table, which get() reads and install() fills or clears; openForCurrentRoot()
 * builds a store over the current root's preference directory. The domain name is kept apart from
 * it, in a state with its own mutex, so it can be read and set whether or not a store exists.
 */
#include "platform/prefs/SharedPreferenceStore.h"

#include <mutex>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/PreferencesLog.h"

namespace platform {
namespace {

struct SharedState {
  std::mutex mutex;
  std::string applicationDomain = kDaemonPreferencesDomain;
};

SharedState& shared() {
  static SharedState* const state = new SharedState();  // never destroyed: exit-time flushes may still read
  return *state;
}

}  // namespace

std::shared_ptr<PreferenceStore> SharedPreferenceStore::get() { return hvx::Instances::sharedInstance<PreferenceStore>(); }

std::shared_ptr<PreferenceStore> SharedPreferenceStore::openForCurrentRoot() {
  if (RootDirectory::current().empty()) {
    QLWarn(kPreferencesLog, "No root directory set; preferences are unavailable");
    return nullptr;
  }
  std::string error;
  std::shared_ptr<PreferenceStore> store = PreferenceStore::open(RootDirectory::prefs(), &error);
  if (!store) QLWarn(kPreferencesLog, "Cannot open the preference directory: %@", error);
  return store;
}

void SharedPreferenceStore::install(std::shared_ptr<PreferenceStore> store) {
  if (store) {
    hvx::Instances::installForTesting<PreferenceStore>(std::move(store));
  } else {
    hvx::Instances::releaseForTesting<PreferenceStore>();
  }
}

// Answers a copy made under the lock, so a caller's string stays as it is when another thread sets
// the domain.
std::string SharedPreferenceStore::applicationDomain() {
  SharedState& state = shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.applicationDomain;
}

void SharedPreferenceStore::setApplicationDomain(std::string domain) {
  SharedState& state = shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.applicationDomain = std::move(domain);
}

}  // namespace platform
