#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "platform/value/Value.h"

namespace hvx::core {

// The catalogue's service definition (::HVXDService says what each getter gives). Only
// adHocServices keeps state (a cached list, guarded by its own mutex).
class HVXDService final : public ::HVXDService, public std::enable_shared_from_this<HVXDService> {
 public:
  // The definition, or null when the dictionary has no value for the push topic or the
  // identifier (a warning under "Warning" names the missing key). A present value of another
  // kind than a string counts as missing. `registry` answers the linked and ad-hoc lookups; when
  // empty, ::HVXDServiceController::sharedInstance() does. Any thread.
  static std::shared_ptr<::HVXDService> initWithServiceDictionary(const hvx::ValueDictionary& dictionary,
                                                                  std::weak_ptr<::HVXDServiceController> registry = {});

  // ---- strings ----
  std::optional<std::string> serviceName() const override;
  std::optional<std::string> queryService() const override;
  std::optional<std::string> protocolName() const override;
  std::optional<std::string> displayName() const override;
  const std::string& identifier() const override { return identifier_; }
  std::optional<std::string> legacyIdentifier() const override;
  const std::string& pushTopic() const override { return pushTopic_; }
  std::optional<std::string> launchTesselNotification() const override;
  std::optional<std::string> launchMachServiceNotification() const override;
  std::optional<std::string> superService() const override;

  // ---- derived lists ----
  std::optional<ServiceList> linkedServices() const override;
  std::optional<ServiceList> adHocServices() const override;
  void reloadAdHocServices() const override;

  // ---- numbers ----
  uint32_t adHocServiceType() const override;
  std::vector<std::string> cadenzIdentifiers() const override;
  std::optional<std::set<std::string>> allowedTrafficClasses() const override;
  // Computed once at creation.
  uint32_t dataProtectionClass() const override { return dataProtectionClass_; }
  uint64_t minCompatibilityVersion() const override;
  uint64_t accountSyncMinCompatibilityVersion() const override;

  // ---- flags ----
  bool allowLocalDelivery() const override;
  bool allowNearloDelivery() const override;
  bool allowFluxarDelivery() const override;
  bool allowPartialSendsToSucceed() const override;
  bool canUseLargePayload() const override;
  bool sendOnePerToken() const override;
  bool wantsPhoneNumberAccount() const override;
  bool holdsMessagesUntilFirstUnlock() const override;
  bool nimbroBasedService() const override;
  bool tunnelService() const override;
  bool shouldShowUsageNotifications() const override;
  bool shouldAutoRegisterAllHandles() const override;
  bool shouldRegisterUsingKSHandle() const override;
  bool shouldSyncAccounts() const override;
  bool shouldNotSyncPhoneNumberAccounts() const override;
  bool shouldAllowProxyDelivery() const override;
  bool wantsLocalReflectedSend() const override;
  bool watchOnlyService() const override;
  bool allowsDuplicates() const override;
  bool useQalmoCallerID() const override;
  bool allowPendingMessagesForInactiveDevice() const override;
  bool allowSendingMessagesToInactiveDevice() const override;
  bool shouldProtectTrafficUsingClassA() const override;
  bool shouldSilentlyFailMessagesOnSwitch() const override;
  bool shouldAllowCloudDelivery() const override;
  bool enabledOnlyWhenPaired() const override;
  bool forceHTTPQueriesOnly() const override;

  // ---- preference domains ----
  std::string preferencesDomain() const override;
  std::optional<std::string> legacyPreferencesDomain() const override;

  const hvx::ValueDictionary& properties() const override { return serviceProperties_; }

  std::string description() const override;

  HVXDService(const HVXDService&) = delete;
  HVXDService& operator=(const HVXDService&) = delete;

 private:
  HVXDService(hvx::ValueDictionary properties, std::string identifier, std::string pushTopic,
              std::weak_ptr<::HVXDServiceController> registry);

  std::optional<std::string> stringProperty(std::string_view key) const;
  bool flagProperty(std::string_view key) const;
  uint64_t unsignedProperty(std::string_view key) const;
  std::shared_ptr<::HVXDServiceController> registry() const;
  std::optional<ServiceList> buildAdHocServices() const;

  const hvx::ValueDictionary serviceProperties_;
  const std::string identifier_;
  const std::string pushTopic_;
  const uint32_t dataProtectionClass_;
  const std::weak_ptr<::HVXDServiceController> registry_;

  // The cached ad-hoc list. Held weakly: a parent may list itself, and sub-services come and go.
  mutable std::mutex adHocMutex_;
  mutable std::vector<std::weak_ptr<::HVXDService>> adHocServices_;
  mutable bool adHocServicesLoaded_ = false;
};

}  // namespace hvx::core
