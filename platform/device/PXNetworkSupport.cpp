/*
 * Derives network policy and reachability from the device facts, and keeps the
 * critical-reliability mode apart from them, so a reload does not reset it. Link checks go through
 * a temporary NetworkChangeNotifier on the same store, which keeps the rule for unusable Wi-Fi in
 * one place.
 */
#include "platform/device/PXNetworkSupport.h"

#include <utility>

#include "platform/device/NetworkChangeNotifier.h"
#include "platform/instances/Instances.h"

std::shared_ptr<PXNetworkSupport> PXNetworkSupport::sharedInstance() {
  return hvx::Instances::sharedInstance<PXNetworkSupport>();
}

PXNetworkSupport::PXNetworkSupport(std::shared_ptr<platform::DeviceFactsStore> store) : store_(std::move(store)) {}

bool PXNetworkSupport::allowAnyNetwork() const { return store_->snapshot()->flag(platform::DeviceFlag::allowAnyNetwork); }

bool PXNetworkSupport::wiFiActiveAndReachable() const {
  return NetworkChangeNotifier(store_).linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi) >
         NetworkChangeNotifier::kLinkQualityUnusable;
}

bool PXNetworkSupport::validNetworkReachable() const {
  return wiFiActiveAndReachable() ||
         NetworkChangeNotifier(store_).linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular) >
             NetworkChangeNotifier::kLinkQualityUnusable;
}

bool PXNetworkSupport::validNetworkEnabled() const {
  // Tests the Wi-Fi switch, not its usability: with Wi-Fi on but unusable and cellular quality 0,
  // this is true while validNetworkReachable is false.
  return store_->snapshot()->flag(platform::DeviceFlag::isWiFiEnabled) ||
         NetworkChangeNotifier(store_).linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular) >
             NetworkChangeNotifier::kLinkQualityUnusable;
}

// A plain flag, not a count: the last call wins, however many callers asked for the mode.
void PXNetworkSupport::setEnableCriticalReliability(bool enable) { criticalReliability_.store(enable); }

bool PXNetworkSupport::enableCriticalReliability() const { return criticalReliability_.load(); }
