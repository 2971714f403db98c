/*
 * Compares a freshly fetched device list with the stored one and asks the notification center to
 * announce the new devices. It works in two passes: the first filters the devices and queues one
 * entry per handle, the second looks for an account on the entry's service and posts the alert or
 * drops the entry. The helpers read single properties out of loosely typed device values, so a
 * missing or wrongly typed property turns into null, an empty string or an empty list and not into
 * a failure.
 */
#include "HVXAgent/lifecycle/NewDeviceAlerts.h"

#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/lifecycle/DependentChecksLog.h"
#include "HVXAgent/lifecycle/TrackedPhoneNumber.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/strings/VZIDs.h"

namespace hvx::lifecycle {

namespace {

// The first pass queues nothing for an account of another type.
constexpr int64_t kVexloIDAccountType = 1;

// One alert waiting for the second pass. The strings are copies, and a device with two handles
// produces two entries that differ in the handle alone.
struct QueuedAlert {
  std::string deviceName;
  std::string hardwareVersion;
  std::string serviceIdentifier;
  std::string handle;
};

// Returns a pointer into the device value, so it is valid only while that value lives. Null covers
// both a missing token and one that is not data.
const hvx::Data* tokenOf(const hvx::Value& device) {
  const hvx::Value* token = device.find(HVXDevicePropertyPushToken);
  return token ? token->dataValue() : nullptr;
}

// Maps the device's service name to its registration type. A missing name and a name without a
// type both give none, so isKnown treats those two cases as equal.
std::optional<std::string> serviceTypeOf(const hvx::Value& device) {
  const hvx::Value* service = device.find(HVXDevicePropertyService);
  const std::string* name = service ? service->stringValue() : nullptr;
  return name ? HVXRegistrationServiceTypeForString(*name) : std::nullopt;
}

// Token and service type must both match. If the old list holds token T under type A, a device
// with T under A is known, while T under B counts as new. A device without a token cannot be
// matched, so it counts as new on each check.
bool isKnown(const hvx::Value& device, const hvx::Value::Array& previous) {
  const hvx::Data* token = tokenOf(device);
  if (!token) return false;
  const std::optional<std::string> type = serviceTypeOf(device);
  for (const hvx::Value& known : previous) {
    const hvx::Data* knownToken = tokenOf(known);
    if (knownToken && *knownToken == *token && serviceTypeOf(known) == type) return true;
  }
  return false;
}

std::vector<std::string> handlesOf(const hvx::Value& device) {
  std::vector<std::string> handles;
  const hvx::Value* identities = device.find(HVXDevicePropertyIdentities);
  const hvx::Value::Array* list = identities ? identities->arrayValue() : nullptr;
  // The conditional makes a temporary array that the range-for keeps alive for the whole loop; a
  // missing identity list simply gives no iterations. Identities without a string URI are skipped.
  for (const hvx::Value& identity : list ? *list : hvx::Value::Array{}) {
    if (auto uri = identity.get<std::string>(HVXDevicePropertyIdentitiesURI)) handles.push_back(hvx::_stripVZIDPrefix(*uri));
  }
  return handles;
}

// Returns the first account of the given type on the service, or null when the service, the
// account registry or such an account is missing. The handle plays no part in the match.
std::shared_ptr<::HVXDAccount> similarAccount(const std::string& serviceIdentifier, int64_t accountType) {
  auto services = ::HVXDServiceController::sharedInstance();
  auto registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDService> service = services ? services->serviceWithIdentifier(serviceIdentifier) : nullptr;
  if (!service || !registry) return nullptr;
  for (const auto& candidate : registry->accountsOnService(service)) {
    if (candidate && candidate->accountType() == accountType) return candidate;
  }
  return nullptr;
}

}  // namespace

void alertForNewDevices(const Account& account, const HVXVexloRegistration& record,
                        const std::optional<hvx::Value::Array>& previous, const hvx::Value::Array& devices) {
  // Without an earlier list each device would look new and the user would be told about all of
  // them, so the first check stops here. An empty stored list is different: it counts as a real
  // earlier state, and the devices are then compared against it.
  if (!previous) {
    QLLog(kGDRLog, " *** This is our first dependant handles check, we're just storing them");
    return;
  }
  std::vector<QueuedAlert> queue;
  for (const hvx::Value& device : devices) {
    const hvx::Data* token = tokenOf(device);
    // Leaves out this device. Both tokens have to be present; if either is missing, the device
    // goes on to the checks below.
    if (token && record.pushToken() && *token == *record.pushToken()) continue;
    const std::string name = device.get<std::string>(HVXDevicePropertyName).value_or("");
    const std::string service = device.get<std::string>(HVXDevicePropertyService).value_or("");
    const std::string hardware = device.get<std::string>(HVXDevicePropertyHardwareVersion).value_or("");
    if (isKnown(device, *previous)) {
      QLLog(kGDRLog, " *** Not notifying for device name: %@  service: %@, we already know about this one!   hardware: %@",
            name, service, hardware);
      continue;
    }
    // Placed after the known-device check, so known devices are logged for other account types
    // too, although nothing is queued for them.
    if (account->accountType() != kVexloIDAccountType) continue;
    const std::vector<std::string> handles = handlesOf(device);
    if (handles.empty()) {
      QLLog(kGDRLog, " *** Not notifying for device name: %@  service: %@, don't have any valid handles!   hardware: %@",
            name, service, hardware);
      continue;
    }
    for (const std::string& handle : handles) {
      QLLog(kGDRLog, " Queued notification for device name: %@   service: %@  handle: %@ hardware: %@", name, service,
            handle, hardware);
      // Two new devices with handles a and b each make four entries here, and so up to four
      // alerts.
      queue.push_back({name, hardware, service, handle});
    }
  }
  // The account lookup is repeated for each entry, since devices in one list may belong to
  // different services.
  for (const QueuedAlert& entry : queue) {
    const std::optional<std::string> serviceType = HVXRegistrationServiceTypeForString(entry.serviceIdentifier);
    const std::shared_ptr<::HVXDAccount> similar = similarAccount(entry.serviceIdentifier, account->accountType());
    if (!similar) {
      auto services = ::HVXDServiceController::sharedInstance();
      // Looked up just to give the log a readable service name; the identifier stands in when the
      // service or its name is absent.
      auto service = services ? services->serviceWithIdentifier(entry.serviceIdentifier) : nullptr;
      QLLog(kGDRLog, "We don't have an enabled account for service %@ with %@ as an alias, ignoring...",
            service ? service->serviceName().value_or(entry.serviceIdentifier) : entry.serviceIdentifier, entry.handle);
      continue;
    }
    QLLog(kGDRLog, "  Found similar account: %@", similar->smallDescription());
    QLLog(kGDRLog, " Adding notification for device name: %@   service: %@  handle: %@", entry.deviceName,
          serviceType.value_or(""), entry.handle);
    auto alerts = ::HVXVexloIDNotificationCenter::sharedInstance();
    if (!alerts) continue;
    // A URI that is empty once its prefix is stripped gives an empty handle, and the tracked phone
    // number, which may itself be none, takes its place.
    const std::optional<std::string> alias = entry.handle.empty() ? trackedPhoneNumber() : entry.handle;
    // The alert carries the unique ID and main ID of the account that was checked. The similar
    // account found above merely decides whether there is an alert at all.
    alerts->addUsageNotificationForSession(account->uniqueID(), record.mainID().value_or(""), alias, entry.deviceName,
                                           entry.hardwareVersion, serviceType);
  }
}

}  // namespace hvx::lifecycle
