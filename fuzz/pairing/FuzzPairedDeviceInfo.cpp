// Hands arbitrary bytes, decoded as the dictionary a client delivers, to the pairing manager's
// setPairedDeviceInfo for a device still pairing, as the daemon's client request does. Nothing
// may crash; what the repository stored must load again as the same records; and the manager's
// answers about the device must agree with the record it keeps.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "HVXAgent/pairing/HVXPairingManager.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/messaging/QJCoding.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/pairing/PairingManagerTestSupport.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::pairing::HVXPairedDevice;
using hvx::pairing::PairedDeviceRef;

// The notify directory of the run, made once and removed at exit.
const std::filesystem::path& deviceInfoFuzzDirectory() {
  static const hvx::test::TemporaryDirectory base = [] {
    hvx::fuzz::quietenLog(hvx::LogLevel::Always);
    return hvx::test::TemporaryDirectory("hvx-device-info-fuzz");
  }();
  return base.path();
}

// What one input touches, made for it and gone with it, so that what it leaves behind shows as a
// leak.
struct DeviceInfoFuzzWorld {
  platform::TestEngine engine;
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::create(deviceInfoFuzzDirectory() / "notify");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<hvx::ValueDictionary> payload = QJDecodeDictionary(std::span<const uint8_t>(data, size));
  if (!payload) return 0;

  DeviceInfoFuzzWorld world;
  auto persister = std::make_shared<pairing_test::MemoryPersister>();
  persister->stored = {HVXPairedDevice::initWithPairedDeviceIsActive(HVXPairedDevice::initWithCBUUID("BT-FUZZ"), true)};
  hvx::pairing::HVXPairingManager::Options options;
  options.neighbours = std::make_shared<pairing_test::FakePairingNeighbours>();
  options.persister = persister;
  options.notify = world.notify;
  std::shared_ptr<hvx::pairing::HVXPairingManager> manager = hvx::pairing::HVXPairingManager::create(options);

  const bool updated = manager->setPairedDeviceInfo(payload);
  (void)manager->localDevice();
  (void)manager->pairedDevice();
  (void)manager->description();
  world.engine.runReady();

  // The stored records load again as the same records, in order.
  std::vector<PairedDeviceRef> stored = persister->stored;
  hvx::pairing::HVXPairedDeviceRepository reloaded(persister);
  if (!reloaded.loadPairedDevicesFromStorage()) std::abort();
  std::vector<PairedDeviceRef> again = reloaded.allPairedDevices();
  if (again.size() != stored.size()) std::abort();
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!(again[i]->persistedProperties() == stored[i]->persistedProperties())) std::abort();
  }
  // An update keeps the device active, and the manager's answers are the record's.
  PairedDeviceRef active = reloaded.activePairedDevice();
  if (updated && !active) std::abort();
  if (active && manager->pairedDeviceUniqueID() != active->uniqueID()) std::abort();
  if (manager->isPaired() != (manager->pairedDevice().has_value())) std::abort();
  return 0;
}
