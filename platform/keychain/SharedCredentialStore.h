#pragma once

#include <memory>

#include "platform/keychain/CredentialStore.h"

namespace platform {

// The process's credential store, used by the QL... keychain functions: the instance table's
// CredentialStore (hvx::Instances), made on first use by the factory the program installs
// (platform::installPlatformFactories: openForCurrentRoot).
class SharedCredentialStore {
 public:
  // The store; null when none can be had (no factory, or the factory refused, which is
  // remembered until Instances::resetForTesting). Any thread.
  static std::shared_ptr<CredentialStore> get();

  // The program's factory: the store in RootDirectory::state() opened with the process-wide
  // lock state, closed at the process's exit (Process::registerExitClose). Null, with a
  // diagnostic saying why, when no root is set or it cannot be opened (the reason is also kept
  // for the state dump: recordCredentialStoreDamage).
  static std::shared_ptr<CredentialStore> openForCurrentRoot();

  // Tests: makes `store` the process's store until Instances::resetForTesting; null releases
  // it, so the next get() asks the factory again. Any thread.
  static void install(std::shared_ptr<CredentialStore> store);
};

}  // namespace platform
