/*
 * Reads the pairing protocol versions from a registry class looked up at run time, with fallback
 * values when that class cannot be found.
 */
#include "HVXAgent/pairing/api/HVXPairingManager.h"

#include <memory>
#include <mutex>

#include "HVXAgent/pairing/api/MKPairedDeviceRegistryClass.h"
#include "platform/log/Logging.h"
#include "platform/weaklink/QLWeakLink.h"

namespace {

constexpr hvx::LogHandle kPairingVersionLog = OSLogHandleForRegistrationCategory("PairingManager");

// Once found, the registry's class is kept for the life of the process.
std::shared_ptr<MKPairedDeviceRegistryClass> pairedDeviceRegistryClass() {
  static std::mutex mutex;
  static std::shared_ptr<MKPairedDeviceRegistryClass> found;
  std::lock_guard<std::mutex> lock(mutex);
  // Only a successful lookup is kept, so a failed one is tried again at the next call. The lock
  // makes simultaneous first callers share one lookup.
  if (!found) {
    found = std::dynamic_pointer_cast<MKPairedDeviceRegistryClass>(
        QLWeakLinkClass(MKPairedDeviceRegistryClass::kClassName, MKPairedDeviceRegistryClass::kLibraryName));
  }
  return found;
}

}  // namespace

void HVXPairingManager::devicePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersion(
    uint32_t* pairingProtocolVersion, uint32_t* minCompatibilityVersion, uint32_t* maxCompatibilityVersion) {
  // These values stand when the registry is not found: version 0 with both limits at 4294967295,
  // which the log line then shows as well.
  uint32_t version = 0;
  uint32_t minimum = 0xFFFFFFFFu;
  uint32_t maximum = 0xFFFFFFFFu;
  if (std::shared_ptr<MKPairedDeviceRegistryClass> registry = pairedDeviceRegistryClass()) {
    version = registry->pairingCompatibilityVersion();
    minimum = registry->minPairingCompatibilityVersion();
    maximum = registry->maxPairingCompatibilityVersion();
  }
  hvx::logDefault(kPairingVersionLog, "%s reading version: %u, min/max: %u/%u", __func__, version, minimum, maximum);
  // Each output is optional, so a caller may pass null for those it does not need.
  if (pairingProtocolVersion) *pairingProtocolVersion = version;
  if (minCompatibilityVersion) *minCompatibilityVersion = minimum;
  if (maxCompatibilityVersion) *maxCompatibilityVersion = maximum;
}
