// Stores arbitrary bytes as the paired-device item of a real credential store and loads them
// the way the daemon does at start. A readable store must always load (an empty list for bytes
// that mean nothing); every record's accessors and log forms must work; and what loaded must
// survive a save and a second load unchanged, in order (a save the coding refuses is fine).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::pairing::HVXPairedDeviceKeychainPersister;
using hvx::pairing::PairedDeviceRef;

// One store for the whole run, in memory-backed storage where the machine has it.
bool installStore() {
  static const hvx::test::TemporaryDirectory base("hvx-paired-item-fuzz",
                                                  std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  auto store = platform::CredentialStore::open(base.path() / "state",
                                               std::make_shared<platform::SettableProtectionState>());
  if (!store) return false;
  platform::SharedCredentialStore::install(store);
  hvx::fuzz::quietenLog(hvx::LogLevel::Always);
  return true;
}

std::vector<hvx::ValueDictionary> storedForms(const std::vector<PairedDeviceRef>& devices) {
  std::vector<hvx::ValueDictionary> forms;
  for (const PairedDeviceRef& device : devices) forms.push_back(device->persistedProperties());
  return forms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = installStore();
  if (!ready) std::abort();
  if (!QLSetKeychainData(std::vector<uint8_t>(data, data + size), hvx::pairing::kHVXPairedDeviceKeychainService,
                         hvx::pairing::kHVXPairedDeviceKeychainAccount,
                         std::string(hvx::pairing::kHVXPairedDeviceKeychainAccessGroup))) {
    std::abort();
  }
  HVXPairedDeviceKeychainPersister persister;
  std::optional<std::vector<PairedDeviceRef>> loaded = persister.loadPairedDevices();
  if (!loaded) std::abort();  // the store was readable: no bytes may make it look unreadable
  for (const PairedDeviceRef& device : *loaded) {
    (void)device->cbuuid();
    (void)device->isPairing();
    (void)device->productName();
    (void)device->dictionaryRepresentation();
    (void)device->description();
    (void)device->shortDescription();
  }
  if (loaded->empty() || !persister.savePairedDevices(*loaded)) return 0;
  std::optional<std::vector<PairedDeviceRef>> reloaded = persister.loadPairedDevices();
  if (!reloaded || !(storedForms(*reloaded) == storedForms(*loaded))) std::abort();
  return 0;
}
