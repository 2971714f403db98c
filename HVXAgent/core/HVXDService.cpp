/*
 * Answers questions about one service from the property dictionary it was made with.
 * initWithServiceDictionary lets through only a dictionary with a text identifier and push topic;
 * the constructor keeps those two and the data protection class, while the other properties are
 * looked up on each call. A property that is absent or of the wrong kind reads as no value, false
 * or 0. Linked and ad-hoc services are separate objects found through the service controller, and
 * of these only the ad-hoc list is cached, as weak references behind a mutex.
 */
#include "HVXAgent/core/HVXDService.h"

#include <cstdio>
#include <utility>

#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr std::string_view kServicePreferencesDomainPrefix = "com.vexlo.hvx.service";
constexpr std::string_view kAlwaysHoldsUntilFirstUnlock = "com.vexlo.private.ferrix.trafora";
constexpr uint32_t kAdHocTypeAlwaysFluxar = 2;

// Null both for a missing key and for a value that is not text. The text is borrowed from the
// dictionary, so it must not be used after the dictionary is gone.
const std::string* stringAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->stringValue() : nullptr;
}

// Letter case does not matter: "A" and "a" give 1, "D" gives 2. Other text, such as "c", gives the
// same 0 as a missing key.
uint32_t dataProtectionClassOf(const hvx::ValueDictionary& dictionary) {
  const std::string* text = stringAt(dictionary, HVXServicePropertyDataProtectionClass);
  if (!text) return 0;
  if (hvx::asciiEqualIgnoringCase(*text, "a")) return 1;
  if (hvx::asciiEqualIgnoringCase(*text, "d")) return 2;
  return 0;
}

// The ad-hoc types whose services belong to the parent with this identifier, in list order.
std::vector<uint32_t> adHocTypesOfParent(std::string_view identifier) {
  if (hvx::asciiEqualIgnoringCase(identifier, HVXRegistrationServiceTypeMultiplex1)) return {1, 2, 5};
  if (hvx::asciiEqualIgnoringCase(identifier, "com.vexlo.torvik")) return {3};
  if (hvx::asciiEqualIgnoringCase(identifier, "com.vexlo.private.kq")) return {6};
  if (hvx::asciiEqualIgnoringCase(identifier, "com.vexlo.qvt")) return {7};
  // An empty list lets buildAdHocServices stop before it asks for the controller.
  return {};
}

}  // namespace

namespace hvx::core {

std::shared_ptr<::HVXDService> HVXDService::initWithServiceDictionary(const hvx::ValueDictionary& dictionary,
                                                                      std::weak_ptr<::HVXDServiceController> registry) {
  // Both keys are checked before anything is built, because the lines below dereference stringAt
  // without a test. The first missing key ends the loop, so a dictionary lacking both logs only
  // the push topic.
  for (std::string_view key : {HVXServicePropertyPushTopic, HVXServicePropertyIdentifier}) {
    if (!stringAt(dictionary, key)) {
      QLWarn("**** Invalid Service Definition: Missing required key: %@  in service dictionary: %@, skipping", key,
             hvx::Value(dictionary));
      return nullptr;
    }
  }
  std::string identifier = *stringAt(dictionary, HVXServicePropertyIdentifier);
  std::string pushTopic = *stringAt(dictionary, HVXServicePropertyPushTopic);
  return std::shared_ptr<HVXDService>(
      new HVXDService(dictionary, std::move(identifier), std::move(pushTopic), std::move(registry)));
}

// dataProtectionClass_ is computed from the member serviceProperties_, since the parameter has
// been moved from by then. Members are initialized in the order the class declares them, so
// serviceProperties_ has to stay declared ahead of dataProtectionClass_.
HVXDService::HVXDService(hvx::ValueDictionary properties, std::string identifier, std::string pushTopic,
                         std::weak_ptr<::HVXDServiceController> registry)
    : serviceProperties_(std::move(properties)),
      identifier_(std::move(identifier)),
      pushTopic_(std::move(pushTopic)),
      dataProtectionClass_(dataProtectionClassOf(serviceProperties_)),
      registry_(std::move(registry)) {}

std::optional<std::string> HVXDService::stringProperty(std::string_view key) const {
  const std::string* text = stringAt(serviceProperties_, key);
  if (!text) return std::nullopt;
  return *text;
}

// Only a true Bool counts: an integer 1 or the text "true" under the key reads as false.
bool HVXDService::flagProperty(std::string_view key) const {
  const hvx::Value* value = serviceProperties_.find(key);
  return value && value->kind() == hvx::Value::Kind::Bool && value->boolValue().value_or(false);
}

// The 0 for an absent or unusable value cannot be told from a stored 0.
uint64_t HVXDService::unsignedProperty(std::string_view key) const {
  const hvx::Value* value = serviceProperties_.find(key);
  return value ? value->as<uint64_t>().value_or(0) : 0;
}

// The controller is held weakly, so a service does not keep it alive. Once it is gone the shared
// instance takes its place; callers still test the result for null.
std::shared_ptr<::HVXDServiceController> HVXDService::registry() const {
  if (auto registry = registry_.lock()) return registry;
  return ::HVXDServiceController::sharedInstance();
}

std::optional<std::string> HVXDService::serviceName() const { return stringProperty(HVXServicePropertyServiceName); }

// Falls back to the push topic, so the result always holds a value. A query name that is present
// but empty still wins over the topic.
std::optional<std::string> HVXDService::queryService() const {
  if (auto query = stringProperty(HVXServicePropertyQueryServiceName)) return query;
  return pushTopic_;
}

std::optional<std::string> HVXDService::protocolName() const { return stringProperty(HVXServicePropertyProtocolName); }
std::optional<std::string> HVXDService::displayName() const { return stringProperty(HVXServicePropertyDisplayName); }
std::optional<std::string> HVXDService::legacyIdentifier() const {
  return stringProperty(HVXServicePropertyLegacyIdentifier);
}
std::optional<std::string> HVXDService::launchTesselNotification() const {
  return stringProperty(HVXServicePropertyLaunchTesselNotification);
}
std::optional<std::string> HVXDService::launchMachServiceNotification() const {
  return stringProperty(HVXServicePropertyLaunchMachServiceNotification);
}
std::optional<std::string> HVXDService::superService() const { return stringProperty(HVXServicePropertySuperService); }

// Looked up afresh on each call, in the order of the property's list. Entries that are not text or
// that the controller does not know are skipped: of three identifiers with one unknown, two
// services come back. When nothing is found the result is no value, never an empty list.
std::optional<HVXDService::ServiceList> HVXDService::linkedServices() const {
  const hvx::Value* value = serviceProperties_.find(HVXServicePropertyLinkedServices);
  const hvx::Value::Array* identifiers = value ? value->arrayValue() : nullptr;
  if (!identifiers || identifiers->empty()) return std::nullopt;
  auto controller = registry();
  if (!controller) return std::nullopt;
  ServiceList found;
  for (const hvx::Value& identifier : *identifiers) {
    const std::string* text = identifier.stringValue();
    if (!text) continue;
    if (auto service = controller->serviceWithIdentifier(*text)) found.push_back(std::move(service));
  }
  if (found.empty()) return std::nullopt;
  return found;
}

// Gathers the services type by type, in the order adHocTypesOfParent gives. No value means no
// types or no controller; an empty list means that the types have no services. adHocServices
// treats both alike.
std::optional<HVXDService::ServiceList> HVXDService::buildAdHocServices() const {
  std::vector<uint32_t> types = adHocTypesOfParent(identifier_);
  if (types.empty()) return std::nullopt;
  auto controller = registry();
  if (!controller) return std::nullopt;
  ServiceList list;
  for (uint32_t type : types) {
    for (const auto& service : controller->allServicesWithAdHocServiceType(type)) list.push_back(service);
  }
  return list;
}

// The mutex stays locked while the controller is asked for services, and it is not recursive: a
// controller that called adHocServices or reloadAdHocServices on this same object from within that
// lookup would lock up. The cache holds weak references, but the returned list holds strong ones,
// so its services live at least as long as the list.
std::optional<HVXDService::ServiceList> HVXDService::adHocServices() const {
  std::lock_guard<std::mutex> lock(adHocMutex_);
  ServiceList list;
  bool cacheValid = adHocServicesLoaded_;
  if (cacheValid) {
    for (const auto& weak : adHocServices_) {
      auto service = weak.lock();
      if (!service) {
        cacheValid = false;  // a service of the list was unloaded since: build afresh
        break;
      }
      list.push_back(std::move(service));
    }
  }
  if (!cacheValid) {
    // Assigning, not appending, matters here: if the first cached service is alive and the second
    // gone, list already holds the first, which would otherwise appear twice.
    list = buildAdHocServices().value_or(ServiceList{});
    adHocServices_.assign(list.begin(), list.end());
    // An empty result is cached too. The loop above has nothing to find expired in it, so services
    // added later show up only after reloadAdHocServices.
    adHocServicesLoaded_ = true;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

// Builds nothing itself; the next adHocServices call does. Lists handed out earlier are not
// changed.
void HVXDService::reloadAdHocServices() const {
  std::lock_guard<std::mutex> lock(adHocMutex_);
  adHocServicesLoaded_ = false;
  adHocServices_.clear();
}

// Read as 0 when absent or unusable, a type that no list in adHocTypesOfParent contains.
uint32_t HVXDService::adHocServiceType() const {
  const hvx::Value* value = serviceProperties_.find(HVXServicePropertyAdHocServiceType);
  return value ? value->as<uint32_t>().value_or(0) : 0;
}

std::vector<std::string> HVXDService::cadenzIdentifiers() const {
  std::vector<std::string> identifiers;
  const hvx::Value* value = serviceProperties_.find(HVXServicePropertyCadenzIdentifiers);
  if (const hvx::Value::Array* items = value ? value->arrayValue() : nullptr) {
    for (const hvx::Value& item : *items) {
      if (const std::string* text = item.stringValue()) identifiers.push_back(*text);
    }
  }
  // Tests the collected texts and not the property, so a list without a single text entry also
  // falls back to the service name. The result is empty only when there is no service name either.
  if (identifiers.empty()) {
    if (auto name = serviceName()) identifiers.push_back(*name);
  }
  return identifiers;
}

// No value and an empty set differ: the first means the property is missing or not a list, the
// second a list without text entries. Repeated classes merge.
std::optional<std::set<std::string>> HVXDService::allowedTrafficClasses() const {
  const hvx::Value* value = serviceProperties_.find(HVXServicePropertyAllowedTrafficClasses);
  const hvx::Value::Array* items = value ? value->arrayValue() : nullptr;
  if (!items) return std::nullopt;
  std::set<std::string> classes;
  for (const hvx::Value& item : *items) {
    if (const std::string* text = item.stringValue()) classes.insert(*text);
  }
  return classes;
}

uint64_t HVXDService::minCompatibilityVersion() const {
  return unsignedProperty(HVXServicePropertyMinCompatibilityVersion);
}
uint64_t HVXDService::accountSyncMinCompatibilityVersion() const {
  return unsignedProperty(HVXServicePropertyAccountSyncMinCompatibilityVersion);
}

// True when either way of delivery is allowed. The AllowLocalDelivery property feeds only
// allowNearloDelivery, so this can be true with that flag off, as for a service of ad-hoc type 2.
bool HVXDService::allowLocalDelivery() const { return allowNearloDelivery() || allowFluxarDelivery(); }
bool HVXDService::allowNearloDelivery() const { return flagProperty(HVXServicePropertyAllowLocalDelivery); }
// Ad-hoc type 2 is allowed whatever its flags say. For other types the proxy delivery flag is
// enough by itself, so a change to that property affects both this and shouldAllowProxyDelivery.
bool HVXDService::allowFluxarDelivery() const {
  if (adHocServiceType() == kAdHocTypeAlwaysFluxar) return true;
  return flagProperty(HVXServicePropertyAllowFluxarDelivery) || flagProperty(HVXServicePropertyProxyDelivery);
}
bool HVXDService::allowPartialSendsToSucceed() const {
  return flagProperty(HVXServicePropertyAllowPartialSendsToSucceed);
}
bool HVXDService::canUseLargePayload() const { return flagProperty(HVXServicePropertyCanUseLargePayload); }
bool HVXDService::sendOnePerToken() const { return flagProperty(HVXServicePropertySendOnePerToken); }
bool HVXDService::wantsPhoneNumberAccount() const { return flagProperty(HVXServicePropertyWantsPhoneNumberAccount); }
// One service name, compared without regard to letter case, holds its messages even when its flag
// is false or missing.
bool HVXDService::holdsMessagesUntilFirstUnlock() const {
  auto name = serviceName();
  if (name && hvx::asciiEqualIgnoringCase(*name, kAlwaysHoldsUntilFirstUnlock)) return true;
  return flagProperty(HVXServicePropertyHoldMessagesUntilClassCUnlock);
}
bool HVXDService::nimbroBasedService() const { return flagProperty(HVXServicePropertyNimbroService); }
bool HVXDService::tunnelService() const { return flagProperty(HVXServicePropertyTunnelService); }
bool HVXDService::shouldShowUsageNotifications() const {
  return flagProperty(HVXServicePropertyShouldShowUsageNotifications);
}
bool HVXDService::shouldAutoRegisterAllHandles() const {
  return flagProperty(HVXServicePropertyAutoConfigureVettedAddresses);
}
bool HVXDService::shouldRegisterUsingKSHandle() const { return flagProperty(HVXServicePropertyAutoConfigureKSID); }
bool HVXDService::shouldSyncAccounts() const { return flagProperty(HVXServicePropertySyncAccounts); }
// A negative flag: when it is missing the answer is false, so phone-number accounts are not held
// back.
bool HVXDService::shouldNotSyncPhoneNumberAccounts() const {
  return flagProperty(HVXServicePropertiesNoSyncPhoneNumberAccounts);
}
bool HVXDService::shouldAllowProxyDelivery() const { return flagProperty(HVXServicePropertyProxyDelivery); }
bool HVXDService::wantsLocalReflectedSend() const { return flagProperty(HVXServicePropertyLocalReflectedSend); }
bool HVXDService::watchOnlyService() const { return flagProperty(HVXServicePropertyWatchOnlyService); }
bool HVXDService::allowsDuplicates() const { return flagProperty(HVXServicePropertyAllowsDuplicates); }
bool HVXDService::useQalmoCallerID() const { return flagProperty(HVXServicePropertyUseQalmoCallerID); }
bool HVXDService::allowPendingMessagesForInactiveDevice() const {
  return flagProperty(HVXServicePropertyAllowPendingMessagesForInactiveDevice);
}
bool HVXDService::allowSendingMessagesToInactiveDevice() const {
  return flagProperty(HVXServicePropertyAllowSendingMessagesToInactiveDevice);
}
bool HVXDService::shouldProtectTrafficUsingClassA() const {
  return flagProperty(HVXServicePropertyClassAProtectedTraffic);
}
bool HVXDService::shouldSilentlyFailMessagesOnSwitch() const {
  return flagProperty(HVXServicePropertySilentlyFailMessagesOnSwitch);
}
bool HVXDService::shouldAllowCloudDelivery() const { return flagProperty(HVXServicePropertyAllowCloudDelivery); }
bool HVXDService::enabledOnlyWhenPaired() const { return flagProperty(HVXServicePropertyEnabledOnlyWhenPaired); }
bool HVXDService::forceHTTPQueriesOnly() const { return flagProperty(HVXServicePropertyForceHTTPQueries); }

// The identifier is appended as it stands, so "com.vexlo.qvt" gives
// "com.vexlo.hvx.service.com.vexlo.qvt". Changing the prefix or the identifier would leave
// settings stored under the old domain unread.
std::string HVXDService::preferencesDomain() const {
  return std::string(kServicePreferencesDomainPrefix) + "." + identifier_;
}

// No value without a legacy identifier, so a caller does not get a domain that ends in a bare dot.
std::optional<std::string> HVXDService::legacyPreferencesDomain() const {
  auto legacy = legacyIdentifier();
  if (!legacy) return std::nullopt;
  return std::string(kServicePreferencesDomainPrefix) + "." + *legacy;
}

// The address tells apart two objects made from the same dictionary, for instance before and after
// a service is loaded again.
std::string HVXDService::description() const {
  return hvx::formatLog("HVXDService: %p [Identifier: %@ Display Name: %@ Topic: %@   Service: %@   Protocol: %@]",
                        static_cast<const void*>(this), identifier_, displayName(), pushTopic_, serviceName(),
                        protocolName());
}

}  // namespace hvx::core
