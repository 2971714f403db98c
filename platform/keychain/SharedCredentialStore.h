#pragma once

#include <memory>

#include "platform/keychain/CredentialStore.h"

namespace platform {

// The process's credential store, used by the QL... keychain functions.
class SharedCredentialStore {
 public:
  // The installed store; when none is installed, the store in RootDirectory::state() opened on
  // first use with the process-wide lock state. Null when that cannot be opened (a diagnostic
  // says why); the next call tries again. Any thread.
  static std::shared_ptr<CredentialStore> get();

  // Makes `store` the process's store (a test's store on its own root, or the daemon's at
  // start). Null forgets it, so the next get() opens from the root again. Any thread.
  static void install(std::shared_ptr<CredentialStore> store);
};

}  // namespace platform
