#pragma once

#include <memory>
#include <string>

#include "platform/prefs/PreferenceStore.h"

namespace platform {

// The daemon's own domain: what QLGetApp... and QLSetApp... read and write in halvixd.
inline constexpr const char* kDaemonPreferencesDomain = "com.vexlo.hvx";

// The process's preference store and application domain, used by the QL... preference
// functions. The store is the instance table's PreferenceStore (hvx::Instances), made on first
// use by the factory the program installs (platform::installPlatformFactories:
// openForCurrentRoot).
class SharedPreferenceStore {
 public:
  // The store; null when none can be had (no factory, or the factory refused, which is
  // remembered until Instances::resetForTesting). Any thread.
  static std::shared_ptr<PreferenceStore> get();

  // The program's factory: the store over RootDirectory::prefs(). Null (with a warning) when no
  // root is set or the directory cannot be made.
  static std::shared_ptr<PreferenceStore> openForCurrentRoot();

  // Tests: makes `store` the process's store until Instances::resetForTesting; null releases
  // it, so the next get() asks the factory again. Any thread.
  static void install(std::shared_ptr<PreferenceStore> store);

  // The domain of the QLGetApp... functions: kDaemonPreferencesDomain unless a program sets
  // its own at start (an agent). Any thread.
  static std::string applicationDomain();
  static void setApplicationDomain(std::string domain);
};

}  // namespace platform
