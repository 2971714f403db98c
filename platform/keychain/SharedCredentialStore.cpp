/*
 * Supplies the credential store that the process shares through the instance table. The factory
 * opens the store under the current root, reports and records a failed open, and arranges for the
 * store to be closed at exit. The root directory has to be set before the factory runs, or it
 * gives null.
 */
#include "platform/keychain/SharedCredentialStore.h"

#include <string>

#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStoreDamage.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"

namespace platform {

std::shared_ptr<CredentialStore> SharedCredentialStore::get() { return hvx::Instances::sharedInstance<CredentialStore>(); }

std::shared_ptr<CredentialStore> SharedCredentialStore::openForCurrentRoot() {
  if (RootDirectory::current().empty()) {
    reportKeychainDiagnostic("no root directory set; the store is unavailable");
    return nullptr;
  }
  std::string error;
  std::shared_ptr<CredentialStore> store = CredentialStore::open(RootDirectory::state(), nullptr, &error);
  if (!store) {
    reportKeychainDiagnostic("cannot open the store: " + error);
    recordCredentialStoreDamage("cannot open the store: " + error);
    return nullptr;
  }
  // After every save has flushed into it, so that the items are in the main file at exit.
  std::weak_ptr<CredentialStore> weak = store;
  // The hook holds only a weak reference, so it does not keep a released store alive: lock() then
  // gives null and there is nothing to close.
  Process::registerExitClose("credential store", [weak] {
    if (std::shared_ptr<CredentialStore> open = weak.lock()) open->close();
  });
  return store;
}

void SharedCredentialStore::install(std::shared_ptr<CredentialStore> store) {
  if (store) {
    hvx::Instances::installForTesting<CredentialStore>(std::move(store));
  } else {
    hvx::Instances::releaseForTesting<CredentialStore>();
  }
}

}  // namespace platform
