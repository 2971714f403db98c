#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/ValueDictionary.h"

// One service definition: an immutable copy of the service's property dictionary with a getter
// per property. Reads are strict: a property whose value has the wrong kind (a string where a
// flag belongs, an integer where a list belongs) counts as absent and the getter gives its
// default. A flag is true only when the property is a boolean true. The daemon core makes the
// definitions (its service catalogue, HVXDServiceController); everyone else reads them.
//
// Every getter may be called on any queue. linkedServices and adHocServices look services up in
// the catalogue that made the definition.
class HVXDService {
 public:
  using ServiceList = std::vector<std::shared_ptr<HVXDService>>;

  virtual ~HVXDService() = default;

  // ---- strings ----
  virtual std::optional<std::string> serviceName() const = 0;
  // The query-service name, else the push topic, else the service name.
  virtual std::optional<std::string> queryService() const = 0;
  virtual std::optional<std::string> protocolName() const = 0;
  virtual std::optional<std::string> displayName() const = 0;
  virtual const std::string& identifier() const = 0;
  virtual std::optional<std::string> legacyIdentifier() const = 0;
  virtual const std::string& pushTopic() const = 0;
  virtual std::optional<std::string> launchTesselNotification() const = 0;
  virtual std::optional<std::string> launchMachServiceNotification() const = 0;
  // The push topic of the super service (sub-services only).
  virtual std::optional<std::string> superService() const = 0;

  // ---- derived lists ----
  // The catalogue's services for the listed identifiers, in list order, unknown ones left out;
  // null (not an empty list) when none is known or the property is absent.
  virtual std::optional<ServiceList> linkedServices() const = 0;
  // The ad-hoc services of this parent service (multiplex: types 1, 2, 5; messaging: 3; call
  // relay: 6; calling: 7), built on first use and cached until reloadAdHocServices. Null for
  // any other service and when the catalogue has none of those types.
  virtual std::optional<ServiceList> adHocServices() const = 0;
  // Marks the cached ad-hoc list stale; the next adHocServices rebuilds it. Any thread.
  virtual void reloadAdHocServices() const = 0;

  // ---- numbers ----
  // 0 (a primary service) when absent or out of range.
  virtual uint32_t adHocServiceType() const = 0;
  // The usage-budget identifiers; a list holding the service name (empty without one) when the
  // property is absent or lists no string.
  virtual std::vector<std::string> cadenzIdentifiers() const = 0;
  // The traffic classes (strings) the property lists; null when absent.
  virtual std::optional<std::set<std::string>> allowedTrafficClasses() const = 0;
  // 0 class C, 1 class A ("a"), 2 class D ("d").
  virtual uint32_t dataProtectionClass() const = 0;
  virtual uint64_t minCompatibilityVersion() const = 0;
  virtual uint64_t accountSyncMinCompatibilityVersion() const = 0;

  // ---- flags ----
  virtual bool allowLocalDelivery() const = 0;  // allowNearloDelivery or allowFluxarDelivery
  virtual bool allowNearloDelivery() const = 0;
  virtual bool allowFluxarDelivery() const = 0;  // also always for ad-hoc type 2 and with proxy delivery
  virtual bool allowPartialSendsToSucceed() const = 0;
  virtual bool canUseLargePayload() const = 0;
  virtual bool sendOnePerToken() const = 0;
  virtual bool wantsPhoneNumberAccount() const = 0;
  virtual bool holdsMessagesUntilFirstUnlock() const = 0;  // always for "com.vexlo.private.ferrix.trafora"
  virtual bool nimbroBasedService() const = 0;
  virtual bool tunnelService() const = 0;
  virtual bool shouldShowUsageNotifications() const = 0;
  virtual bool shouldAutoRegisterAllHandles() const = 0;
  virtual bool shouldRegisterUsingKSHandle() const = 0;
  virtual bool shouldSyncAccounts() const = 0;
  virtual bool shouldNotSyncPhoneNumberAccounts() const = 0;
  virtual bool shouldAllowProxyDelivery() const = 0;
  virtual bool wantsLocalReflectedSend() const = 0;
  virtual bool watchOnlyService() const = 0;
  virtual bool allowsDuplicates() const = 0;
  virtual bool useQalmoCallerID() const = 0;
  virtual bool allowPendingMessagesForInactiveDevice() const = 0;
  virtual bool allowSendingMessagesToInactiveDevice() const = 0;
  virtual bool shouldProtectTrafficUsingClassA() const = 0;
  virtual bool shouldSilentlyFailMessagesOnSwitch() const = 0;
  virtual bool shouldAllowCloudDelivery() const = 0;
  virtual bool enabledOnlyWhenPaired() const = 0;
  virtual bool forceHTTPQueriesOnly() const = 0;

  // ---- preference domains ----
  // "com.vexlo.hvx.service.<identifier>".
  virtual std::string preferencesDomain() const = 0;
  // "com.vexlo.hvx.service.<legacy identifier>"; null without a legacy identifier.
  virtual std::optional<std::string> legacyPreferencesDomain() const = 0;

  // The whole property dictionary as received.
  virtual const hvx::ValueDictionary& properties() const = 0;

  // "HVXDService: 0x... [Identifier: ... Display Name: ... Topic: ...   Service: ...   Protocol: ...]".
  virtual std::string description() const = 0;
};
