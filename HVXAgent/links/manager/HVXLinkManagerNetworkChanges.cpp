// How the link manager follows the device's addresses and radios: the network-interface
// watcher and its changes, the link-type names and conversions, the radio manager's link
// recommendations and the cellular radio access technology.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/HVXRQMExchange.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kLinkManagerNetworkLog = OSLogHandleForTransportCategory("LinkManager");
constexpr std::string_view kNetworkChangesInterfacePrefix = "State:/Network/Interface/";

const std::string& networkDefaultKey() {
  static const std::string key(kHVXDefaultPairedDeviceID);
  return key;
}

// substr shortens its count to the text's length, so a text shorter than the prefix simply
// compares unequal.
bool networkStartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The length test must come first: the subtraction is unsigned and would wrap for a text shorter
// than the suffix, and substr would then throw.
bool networkEndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "State:/Network/Interface/<one name>/IPv4" or ".../IPv6": the store's pattern lets "*" span
// "/", so the name is checked to be one path component.
bool networkIsInterfaceAddressKey(std::string_view key) {
  if (!networkStartsWith(key, kNetworkChangesInterfacePrefix)) return false;
  // For "State:/Network/Interface/en0/IPv4" the rest is "en0/IPv4", the slash is at 3 and the
  // entity is "IPv4", so the key passes. With "a/b/IPv4" as the rest, the entity is "b/IPv4" and
  // the key is rejected. A slash at 0 means an empty interface name.
  std::string_view rest = key.substr(kNetworkChangesInterfacePrefix.size());
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view entity = rest.substr(slash + 1);
  return entity == "IPv4" || entity == "IPv6";
}

// Text for the log only. A missing value, a value that is no dictionary and a dictionary without
// addresses all read "(null)".
std::string networkAddressesText(const std::optional<hvx::Value>& value) {
  if (!value || !value->dictionaryValue()) return "(null)";
  const hvx::Value* addresses = value->find(platform::kNetworkAddressesKey);
  return addresses ? addresses->description() : std::string("(null)");
}

}  // namespace

// ---- the watcher ----

void HVXLinkManager::_startNetworkInterfaceListener(bool start) {
  // Switches the one observer on or off. A token of 0 means that none is registered, which makes
  // repeated starts and repeated stops harmless. No count of users is kept: startLocalSetup and
  // the global link connection share the observer, and a single stop ends it for both.
  std::shared_ptr<platform::NetworkConfigurationStore> store = platform::NetworkConfigurationStore::sharedInstance();
  if (!start) {
    if (networkListenerToken_ == 0) return;
    if (store) store->removeChangeObserver(networkListenerToken_);
    networkListenerToken_ = 0;
    QLLog(kLinkManagerNetworkLog, "network interface listener stopped");
    return;
  }
  if (networkListenerToken_ != 0 || !store) return;
  // Held weakly because the store keeps the block; a strong reference there would keep the manager
  // alive for as long as the observer is registered.
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  networkListenerToken_ =
      store->addChangeObserver(kNetworkListenerPattern, [weakSelf](const std::vector<std::string>& changedKeys) {
        std::vector<std::string> keys;
        // Keys are filtered before the hop to the transport thread, so unrelated changes cost no
        // block there. The manager is locked only once the block runs, and a cancelled block or a
        // manager that is gone ends it.
        for (const std::string& key : changedKeys) {
          if (networkIsInterfaceAddressKey(key)) keys.push_back(key);
        }
        if (keys.empty()) return;
        HVXTransportThreadAddBlock([weakSelf, keys = std::move(keys)](bool cancelled) {
          std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
          if (!cancelled && manager) manager->_handleNetworkChanges(keys);
        });
      });
  // If registration returned 0, nothing is logged and the next start tries again.
  if (networkListenerToken_ != 0) QLLog(kLinkManagerNetworkLog, "network interface listener started");
}

// Turns a batch of changed keys into three flags, tells the global links, and then re-evaluates
// the default device's local link. The flags describe the whole batch, not a single key. For
// example, pdp_ip0/IPv4 alone sets ipv4Changed but not nonCellularChanged, so the global links
// hear of it and the method returns before the Wi-Fi part.
void HVXLinkManager::_handleNetworkChanges(const std::vector<std::string>& changedKeys) {
  platform::transportQueue().assertCurrent();
  bool ipv4Changed = false;
  bool ipv6Changed = false;
  bool nonCellularChanged = false;
  std::shared_ptr<platform::NetworkConfigurationStore> store = platform::NetworkConfigurationStore::sharedInstance();
  for (const std::string& key : changedKeys) {
    // Tunnel interfaces are skipped before any flag is set, so their address changes do not count
    // as changes of the network underneath.
    if (networkStartsWith(key, "State:/Network/Interface/utun")) continue;
    if (networkStartsWith(key, "State:/Network/Interface/en1")) {
      QLLog(kLinkManagerNetworkLog, "_handleNetworkChanges ignores en1 interface");
      continue;
    }
    if (!networkStartsWith(key, "State:/Network/Interface/pdp_ip")) nonCellularChanged = true;
    const std::optional<hvx::Value> value = store ? store->copyValue(key) : std::nullopt;
    QLLog(kLinkManagerNetworkLog, "_handleNetworkChanges %@ = %@", key, networkAddressesText(value));
    if (networkEndsWith(key, "/IPv4")) {
      ipv4Changed = true;
    } else if (networkEndsWith(key, "/IPv6")) {
      ipv6Changed = true;
    }
  }
  // Runs even if every key was skipped, in which case both arguments are false. The loop holds a
  // position in the table, so a link's handler must not remove the entries being walked.
  for (const auto& [cbuuid, table] : cbuuidToLinks_) {
    auto found = table.find(kHVXLinkGlobalKey);
    if (found == table.end()) continue;
    if (found->second) found->second->handleNetworkAddressChangesHasIPv6AddressChange(ipv4Changed, ipv6Changed);
  }
  // The local link below works with Wi-Fi addresses, so a batch with no IPv4 change, or with
  // cellular changes alone, ends here.
  if (!ipv4Changed || !nonCellularChanged) return;

  std::shared_ptr<HVXUDPLink> udp = defaultDeviceUDPLink();
  std::optional<HVXInterfaceAddressList> interfaces = udp ? udp->copyCurrentNetworkInterfaces() : std::nullopt;
  // Null stands for no address, whether there is no UDP link, no list, or an empty list.
  std::shared_ptr<HVXInterfaceAddress> first = interfaces && !interfaces->empty() ? interfaces->front() : nullptr;
  // Decides whether the local path can still be used after the change. It is usable while
  // Bluetooth carries the default device, except in prefer-infrastructure mode without an address.
  // Without Bluetooth it is usable only if Wi-Fi was brought up and the first address is the one
  // already in use.
  bool usable = false;
  if (isDefaultDeviceUsingBTLink_) {
    usable = true;
    if (doesDefaultDevicePreferInfraWiFi_ && !first) {
      // The same call with which setPreferInfraWiFi(false) leaves the mode: without a Wi-Fi
      // address, preferring Wi-Fi would leave no local link.
      _suspendBTLinkCbuuid(false, networkDefaultKey());
      usable = false;
    }
  } else {
    QLLog(kLinkManagerNetworkLog, "_handleNetworkChanges _localWiFiAddressUsedForDefaultDevice = %@",
          localWiFiAddressUsedForDefaultDevice_ ? localWiFiAddressUsedForDefaultDevice_->description()
                                                : std::string("(null)"));
    if (first) {
      if (!isWiFiBroughtUp_) {
        // The last sent cloud state is passed back in, so the report changes the local
        // connectivity and leaves the cloud part as it was.
        _connectivityChangedForDefaultDeviceIsCloudConnected(false, lastSentDefaultDeviceCloudConnectivity_);
      } else {
        // The stored address is tested before it is dereferenced; if none is stored, the new
        // address counts as not in use.
        usable = localWiFiAddressUsedForDefaultDevice_ && *localWiFiAddressUsedForDefaultDevice_ == first->address();
      }
    } else if (doesDefaultDevicePreferInfraWiFi_) {
      _suspendBTLinkCbuuid(false, networkDefaultKey());
    } else {
      _connectivityChangedForDefaultDeviceIsCloudConnected(false, lastSentDefaultDeviceCloudConnectivity_);
    }
  }
  // Runs for usable and unusable outcomes alike, so the UDP link follows the new address, or
  // learns that there is none, before any addresses are sent to the peer.
  if (udp) udp->reconnectWithLocalAddress(first ? std::optional<HVXSockAddrWrapper>(first->address()) : std::nullopt);
  if (!usable) return;
  if (udp) _sendUDPLinkInterfaceAddressesToDeviceIDIsRetransmissionIsReply(udp, networkDefaultKey(), false, false);
  // Picks up an allocation that startGlobalLinkForDefaultPairedDevice could not begin earlier. The
  // flag is cleared once an allocation starts, so later address changes do not repeat it.
  if (shouldStartAllocation_) {
    QLLog(kLinkManagerNetworkLog, "receive WiFi IP address, start TX allocation.");
    startGlobalLinkForDefaultPairedDevice();
  }
}

// ---- link types ----

void HVXLinkManager::currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType,
                                                          const std::string& deviceID) const {
  platform::transportQueue().assertCurrent();
  // Both outputs are optional and are zeroed first, so the early return for the default device
  // leaves a radio type of 0.
  if (linkType) *linkType = 0;
  if (ratType) *ratType = 0;
  if (deviceID == networkDefaultKey()) {
    if (linkType) *linkType = currentDefaultDeviceLinkType_;
    return;
  }
  uint64_t type = 0;
  uint64_t rat = 0;
  std::shared_ptr<HVXLink> link = currentLinkForDeviceID(deviceID);
  if (link) type = link->clientLinkType();
  // The radio technology is looked up only for a cellular link; for other types, or without a
  // monitor, it stays 0.
  if (type == HVXLinkTypeTrexaWWAN) {
    if (std::shared_ptr<::HVXCellularLinkMonitor> monitor = ::HVXCellularLinkMonitor::sharedInstance()) {
      rat = monitor->radioAccessTechnology();
    }
  }
  QLLog(kLinkManagerNetworkLog, "LinkType %lu, RATType %lu for non-Pellux clients", type, rat);
  if (linkType) *linkType = type;
  if (ratType) *ratType = rat;
}

// The cases are plain numbers rather than the enum's names, so a change to the numbering of
// HVXLinkType has to be repeated here by hand.
std::string HVXLinkManager::_getHVXLinkTypeString(uint64_t type) {
  switch (type) {
    case 0: return "None";
    case 1: return "Fluxar";
    case 2: return "InfraWifi";
    case 3: return "TrexaWiFi";
    case 4: return "TrexaWWAN";
    case 5: return "Unknown";
    default: return "UnexpectedType";
  }
}

HVXLinkType HVXLinkManager::_getHVXLinkTypeFromRQMLinkType(uint64_t rqmType) {
  switch (rqmType) {
    case 0: return HVXLinkTypeTrexaWWAN;
    case 1: return HVXLinkTypeInfraWifi;
    case 3: return HVXLinkTypeFluxar;
    default: return HVXLinkTypeUnknown;
  }
}

// Not an exact inverse of the conversion above. Both Wi-Fi types become 1, so TrexaWiFi comes back
// as InfraWifi, while Fluxar becomes 3 and comes back unchanged. Types without a case become 2,
// which converts back to Unknown.
uint64_t HVXLinkManager::_getRQMLinkTypeFromHVXLinkType(uint64_t type) {
  switch (type) {
    case HVXLinkTypeFluxar: return 3;
    case HVXLinkTypeInfraWifi: return 1;
    case HVXLinkTypeTrexaWiFi: return 1;
    case HVXLinkTypeTrexaWWAN: return 0;
    default: return 2;
  }
}

// ---- the radio manager ----

void HVXLinkManager::_subscribeToRQMForLinkRecommendation(uint64_t recommendationType) {
  std::shared_ptr<HVXRQMExchange> exchange = HVXRQMExchange::sharedInstance();
  if (!exchange) return;
  // Held weakly: the exchange keeps the block until the manager's teardown unsubscribes.
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  exchange->subscribeForRecommendationRecommendationTypeBlock(recommendationType, [weakSelf](uint64_t recommended) {
    // The recommendation is handled on the transport thread, since the handler asserts that queue
    // and reads link state belonging to it.
    HVXTransportThreadAddBlock([weakSelf, recommended](bool cancelled) {
      std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
      if (!cancelled && manager) manager->_handleRQMLinkRecommendation(_getHVXLinkTypeFromRQMLinkType(recommended));
    });
  });
  rqmSubscribed_ = true;
}

void HVXLinkManager::_unsubscribeFromRQMForLinkRecommendation() {
  if (std::shared_ptr<HVXRQMExchange> exchange = HVXRQMExchange::sharedInstance()) exchange->unsubscribeForRecommendation();
  rqmSubscribed_ = false;
}

// One combination causes a switch: the mode prefers infrastructure Wi-Fi, Fluxar is recommended
// and the current link is InfraWifi. Other recommendations are just logged, and all of them,
// including a repeat of the current link, are reported to the metrics at the end.
void HVXLinkManager::_handleRQMLinkRecommendation(HVXLinkType recommended) {
  platform::transportQueue().assertCurrent();
  // Read once at the start, so the metrics name the link that was in use when the recommendation
  // came, even if the mode is switched off below.
  const HVXLinkType current = currentDefaultDeviceLinkType_;
  if (recommended == current) {
    QLLog(kLinkManagerNetworkLog, "RQM recommends '%@' link, same as the current link", _getHVXLinkTypeString(current));
  } else {
    QLLog(kLinkManagerNetworkLog, "RQM recommends '%@' link, while the current link is '%@'",
          _getHVXLinkTypeString(recommended), _getHVXLinkTypeString(current));
    if (doesDefaultDevicePreferInfraWiFi_ && recommended == HVXLinkTypeFluxar && current == HVXLinkTypeInfraWifi) {
      QLLog(kLinkManagerNetworkLog, "switching off preferInfraWiFi mode per RQM's recommendation");
      setPreferInfraWiFi(false);
    }
  }
  // Both states use the same scale: 0 means the radio or address is missing, 1 means the link is
  // current and connected, and 2 means available but not in that use. With Bluetooth on, a Wi-Fi
  // address known and InfraWifi current and connected, Fluxar reports 2 and infrastructure Wi-Fi
  // reports 1.
  uint32_t fluxarState = 2;
  if (!btLinkManager_ || !btLinkManager_->isPoweredOn()) {
    fluxarState = 0;
  } else if (current == HVXLinkTypeFluxar && lastSentDefaultDeviceConnectivity_) {
    fluxarState = 1;
  }
  uint32_t infraWiFiState = 2;
  if (!localWiFiAddressUsedForDefaultDevice_) {
    infraWiFiState = 0;
  } else if (current == HVXLinkTypeInfraWifi && lastSentDefaultDeviceConnectivity_) {
    infraWiFiState = 1;
  }
  if (std::shared_ptr<HVXQMTLogging> logging = HVXQMTLogging::sharedInstance()) {
    logging->RQMLinkRecommendationPrimaryLinkTypeFluxarStateInfraWiFiState(
        static_cast<uint32_t>(recommended), static_cast<uint32_t>(current), fluxarState, infraWiFiState);
  }
}

void HVXLinkManager::cellularRATDidChange() {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerNetworkLog, "receive cellular RAT change.");
  // Reaches the global links of all devices and sessions, not just the default device's. An ID
  // without a global link, or with a null entry, is passed over.
  for (const auto& [cbuuid, table] : cbuuidToLinks_) {
    auto found = table.find(kHVXLinkGlobalKey);
    if (found == table.end()) continue;
    if (found->second) found->second->handleCellularRATChange();
  }
}

}  // namespace hvx::links
