#include "platform/keychain/SharedCredentialStore.h"

#include <mutex>

#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CredentialStore>& storeSlot() {
  static std::shared_ptr<CredentialStore> store;
  return store;
}

}  // namespace

std::shared_ptr<CredentialStore> SharedCredentialStore::get() {
  std::lock_guard<std::mutex> lock(storeMutex());
  if (storeSlot()) return storeSlot();
  if (RootDirectory::current().empty()) {
    reportKeychainDiagnostic("no root directory set; the store is unavailable");
    return nullptr;
  }
  std::string error;
  storeSlot() = CredentialStore::open(RootDirectory::state(), nullptr, &error);
  if (!storeSlot()) reportKeychainDiagnostic("cannot open the store: " + error);
  return storeSlot();
}

void SharedCredentialStore::install(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(storeMutex());
  storeSlot() = std::move(store);
}

}  // namespace platform
