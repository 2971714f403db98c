#pragma once

#include <memory>
#include <string>

#include "platform/prefs/PreferenceStore.h"

namespace platform {

// The daemon's own domain: what QLGetApp... and QLSetApp... read and write in halvixd.
inline constexpr const char* kDaemonPreferencesDomain = "com.vexlo.hvx";

// The process's preference store and application domain, used by the QL... preference
// functions.
class SharedPreferenceStore {
 public:
  // The installed store; when none is installed, the store over RootDirectory::prefs(), opened
  // on first use and opened again when the root has changed since. Null (with a warning) when
  // no root is set or the directory cannot be made; the next call tries again. Any thread.
  static std::shared_ptr<PreferenceStore> get();

  // Makes `store` the process's store (a test's store, or the daemon's at start). Null forgets
  // it, so the next get() opens over the root again. Any thread.
  static void install(std::shared_ptr<PreferenceStore> store);

  // The domain of the QLGetApp... functions: kDaemonPreferencesDomain unless a program sets
  // its own at start (an agent). Any thread.
  static std::string applicationDomain();
  static void setApplicationDomain(std::string domain);
};

}  // namespace platform
