#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"

class HVXDServiceController;

// One service definition: an immutable copy of the service's property dictionary with a getter
// per property. Reads are strict: a property whose value has the wrong kind (a string where a
// flag belongs, an integer where a list belongs) counts as absent and the getter gives its
// default. A flag is true only when the property is a boolean true.
//
// Every getter may be called on any queue. Only adHocServices keeps state (a cached list,
// guarded by its own mutex); linkedServices and adHocServices look services up in the registry
// that created the definition.
class HVXDService : public std::enable_shared_from_this<HVXDService> {
 public:
  using ServiceList = std::vector<std::shared_ptr<HVXDService>>;

  // The definition, or null when the dictionary has no value for the push topic or the
  // identifier (a warning under "Warning" names the missing key). A present value of another
  // kind than a string counts as missing. `registry` answers the linked and ad-hoc lookups; when
  // empty, HVXDServiceController::sharedInstance() does. Any thread.
  static std::shared_ptr<HVXDService> initWithServiceDictionary(const hvx::ValueDictionary& dictionary,
                                                                std::weak_ptr<HVXDServiceController> registry = {});

  // ---- strings ----
  std::optional<std::string> serviceName() const;
  // The query-service name, else the push topic, else the service name.
  std::optional<std::string> queryService() const;
  std::optional<std::string> protocolName() const;
  std::optional<std::string> displayName() const;
  const std::string& identifier() const { return identifier_; }
  std::optional<std::string> legacyIdentifier() const;
  const std::string& pushTopic() const { return pushTopic_; }
  std::optional<std::string> launchTesselNotification() const;
  std::optional<std::string> launchMachServiceNotification() const;
  // The push topic of the super service (sub-services only).
  std::optional<std::string> superService() const;

  // ---- derived lists ----
  // The registry's services for the listed identifiers, in list order, unknown ones left out;
  // null (not an empty list) when none is known or the property is absent.
  std::optional<ServiceList> linkedServices() const;
  // The ad-hoc services of this parent service (multiplex: types 1, 2, 5; messaging: 3; call
  // relay: 6; calling: 7), built on first use and cached until reloadAdHocServices. Null for
  // any other service and when the registry has none of those types.
  std::optional<ServiceList> adHocServices() const;
  // Marks the cached ad-hoc list stale; the next adHocServices rebuilds it. Any thread.
  void reloadAdHocServices() const;

  // ---- numbers ----
  // 0 (a primary service) when absent or out of range.
  uint32_t adHocServiceType() const;
  // The usage-budget identifiers; a list holding the service name (empty without one) when the
  // property is absent or lists no string.
  std::vector<std::string> cadenzIdentifiers() const;
  // The traffic classes (strings) the property lists; null when absent.
  std::optional<std::set<std::string>> allowedTrafficClasses() const;
  // 0 class C, 1 class A ("a"), 2 class D ("d"), computed once at creation.
  uint32_t dataProtectionClass() const { return dataProtectionClass_; }
  uint64_t minCompatibilityVersion() const;
  uint64_t accountSyncMinCompatibilityVersion() const;

  // ---- flags ----
  bool allowLocalDelivery() const;  // allowNearloDelivery or allowFluxarDelivery
  bool allowNearloDelivery() const;
  bool allowFluxarDelivery() const;  // also always for ad-hoc type 2 and with proxy delivery
  bool allowPartialSendsToSucceed() const;
  bool canUseLargePayload() const;
  bool sendOnePerToken() const;
  bool wantsPhoneNumberAccount() const;
  bool holdsMessagesUntilFirstUnlock() const;  // always for "com.vexlo.private.ferrix.trafora"
  bool nimbroBasedService() const;
  bool tunnelService() const;
  bool shouldShowUsageNotifications() const;
  bool shouldAutoRegisterAllHandles() const;
  bool shouldRegisterUsingKSHandle() const;
  bool shouldSyncAccounts() const;
  bool shouldNotSyncPhoneNumberAccounts() const;
  bool shouldAllowProxyDelivery() const;
  bool wantsLocalReflectedSend() const;
  bool watchOnlyService() const;
  bool allowsDuplicates() const;
  bool useQalmoCallerID() const;
  bool allowPendingMessagesForInactiveDevice() const;
  bool allowSendingMessagesToInactiveDevice() const;
  bool shouldProtectTrafficUsingClassA() const;
  bool shouldSilentlyFailMessagesOnSwitch() const;
  bool shouldAllowCloudDelivery() const;
  bool enabledOnlyWhenPaired() const;
  bool forceHTTPQueriesOnly() const;

  // ---- preference domains ----
  // "com.vexlo.hvx.service.<identifier>".
  std::string preferencesDomain() const;
  // "com.vexlo.hvx.service.<legacy identifier>"; null without a legacy identifier.
  std::optional<std::string> legacyPreferencesDomain() const;

  // The whole property dictionary as received.
  const hvx::ValueDictionary& properties() const { return serviceProperties_; }

  // "HVXDService: 0x... [Identifier: ... Display Name: ... Topic: ...   Service: ...   Protocol: ...]".
  std::string description() const;

  HVXDService(const HVXDService&) = delete;
  HVXDService& operator=(const HVXDService&) = delete;

 private:
  HVXDService(hvx::ValueDictionary properties, std::string identifier, std::string pushTopic,
              std::weak_ptr<HVXDServiceController> registry);

  std::optional<std::string> stringProperty(std::string_view key) const;
  bool flagProperty(std::string_view key) const;
  uint64_t unsignedProperty(std::string_view key) const;
  std::shared_ptr<HVXDServiceController> registry() const;
  std::optional<ServiceList> buildAdHocServices() const;

  const hvx::ValueDictionary serviceProperties_;
  const std::string identifier_;
  const std::string pushTopic_;
  const uint32_t dataProtectionClass_;
  const std::weak_ptr<HVXDServiceController> registry_;

  // The cached ad-hoc list. Held weakly: a parent may list itself, and sub-services come and go.
  mutable std::mutex adHocMutex_;
  mutable std::vector<std::weak_ptr<HVXDService>> adHocServices_;
  mutable bool adHocServicesLoaded_ = false;
};
