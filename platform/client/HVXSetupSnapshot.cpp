/*
 * Holds one HVXServiceState per service the daemon names, built from a connection's set-up and
 * kept current by later events, so that a service opened afterwards can be seeded through
 * setupInfoFor. Events count only after a set-up has been heard, and each new set-up replaces the
 * earlier record. The device that applies to all services is stored separately, as the starting
 * value for services first named later.
 */
#include "platform/client/HVXSetupSnapshot.h"

namespace hvx::client {
namespace {

constexpr const char* kSetupSnapshotSetupSelector = "setupCompleteWithInfo:";
constexpr const char* kSetupSnapshotSwitchSelector = "didSwitchActivePairedDevice:forService:wasHandled:";
constexpr const char* kSetupSnapshotSwitchAllSelector = "didSwitchActivePairedDevice:";

std::optional<std::string> setupSnapshotDevice(const hvx::Value& argument) {
  const std::string* device = argument.stringValue();
  return device && !device->empty() ? std::optional<std::string>(*device) : std::nullopt;
}

}  // namespace

void HVXSetupSnapshot::reset() {
  heardSetup_ = false;
  setupActiveDevice_.reset();
  services_.clear();
}

// Finds a service's state or makes it. Null means an empty name, or a new service when
// kMostServices are already held; a known one is still found at that limit.
HVXServiceState* HVXSetupSnapshot::stateOf(const std::string& service) {
  if (auto found = services_.find(service); found != services_.end()) return &found->second;
  if (service.empty() || services_.size() >= kMostServices) return nullptr;
  HVXServiceState& made = services_.emplace(service, HVXServiceState(service)).first->second;
  made.setActiveDeviceUniqueID(setupActiveDevice_);
  return &made;
}

void HVXSetupSnapshot::applyEvent(const std::string& selector, const hvx::Value::Array& arguments) {
  if (selector == kSetupSnapshotSetupSelector) {
    // Tested before reset, so a set-up with the wrong number of arguments leaves the existing
    // record in place.
    if (arguments.size() != 1) return;
    reset();
    heardSetup_ = true;
    const hvx::Value& info = arguments[0];
    setupActiveDevice_ = info.get<std::string>("activeDeviceUniqueID");
    if (setupActiveDevice_ && setupActiveDevice_->empty()) setupActiveDevice_.reset();
    // Both keys are walked because a service may appear under just one. A service under both is
    // applied twice from the same dictionary, with the same result.
    for (const char* key : {"serviceInfo", "enabledAccountsInfo"}) {
      const hvx::Value* byService = info.find(key);
      const hvx::ValueDictionary* services = byService ? byService->dictionaryValue() : nullptr;
      if (!services) continue;
      for (const auto& entry : *services) {
        if (HVXServiceState* state = stateOf(entry.first)) state->applySetupInfo(info);
      }
    }
    return;
  }
  // What comes before the set-up is not of this connection's record.
  if (!heardSetup_) return;
  if (selector == kSetupSnapshotSwitchSelector) {
    if (arguments.size() != 3) return;
    const std::string* service = arguments[1].stringValue();
    HVXServiceState* state = service ? stateOf(*service) : nullptr;
    if (!state) return;
    // Changes this service alone. If the shared device is d1 and this service switches to d2, a
    // service first named later still starts with d1.
    state->setActiveDeviceUniqueID(setupSnapshotDevice(arguments[0]));
    return;
  }
  if (selector == kSetupSnapshotSwitchAllSelector) {
    // The daemon's active paired device changed, for every service, those not yet named too.
    if (arguments.size() != 1) return;
    setupActiveDevice_ = setupSnapshotDevice(arguments[0]);
    for (auto& entry : services_) entry.second.setActiveDeviceUniqueID(setupActiveDevice_);
    return;
  }
  if (selector == "accountAdded:" || selector == "accountUpdated:") {
    if (arguments.size() != 1) return;
    const std::optional<std::string> service = arguments[0].get<std::string>("ServiceName");
    if (HVXServiceState* state = service ? stateOf(*service) : nullptr) state->applyEvent(selector, arguments);
    return;
  }
  // The other account events change only an account the snapshot knows, each state checking
  // that it is of its service.
  for (auto& entry : services_) entry.second.applyEvent(selector, arguments);
}

// None means no set-up has been heard. After one, an unrecorded service still gets a dictionary,
// with empty account lists and the shared device, and is not added to the record.
std::optional<hvx::Value> HVXSetupSnapshot::setupInfoFor(const std::string& service) const {
  if (!heardSetup_) return std::nullopt;
  if (auto found = services_.find(service); found != services_.end()) return found->second.setupInfo();
  HVXServiceState unknown(service);
  unknown.setActiveDeviceUniqueID(setupActiveDevice_);
  return unknown.setupInfo();
}

}  // namespace hvx::client
