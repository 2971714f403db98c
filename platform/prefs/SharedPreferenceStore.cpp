#include "platform/prefs/SharedPreferenceStore.h"

#include <mutex>

#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/PreferencesLog.h"

namespace platform {
namespace {

struct SharedState {
  std::mutex mutex;
  std::shared_ptr<PreferenceStore> store;
  bool installed = false;
  std::string applicationDomain = kDaemonPreferencesDomain;
};

SharedState& shared() {
  static SharedState* const state = new SharedState();  // never destroyed: exit-time flushes may still read
  return *state;
}

}  // namespace

std::shared_ptr<PreferenceStore> SharedPreferenceStore::get() {
  SharedState& state = shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.installed) return state.store;
  if (RootDirectory::current().empty()) {
    QLWarn(kPreferencesLog, "No root directory set; preferences are unavailable");
    return nullptr;
  }
  const std::filesystem::path directory = RootDirectory::prefs();
  if (state.store && state.store->directory() == directory) return state.store;
  std::string error;
  state.store = PreferenceStore::open(directory, &error);
  if (!state.store) QLWarn(kPreferencesLog, "Cannot open the preference directory: %@", error);
  return state.store;
}

void SharedPreferenceStore::install(std::shared_ptr<PreferenceStore> store) {
  SharedState& state = shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.installed = store != nullptr;
  state.store = std::move(store);
}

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
