#include "HVXAgent/links/manager/HVXLinkManager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXLinkCommandBytes.h"
#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXLinkState.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "HVXAgent/links/manager/UTLWiFiManager.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/HVXRQMExchange.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

// The trace point of a packet handed up whose first byte has bit 5 set.
constexpr uint32_t kLinkManagerTracedPacketTrace = 0x2B090048;

constexpr hvx::LogHandle kLinkManagerCoreLog = OSLogHandleForTransportCategory("LinkManager");
constexpr hvx::LogHandle kLinkManagerCloudGLLog = OSLogHandleForTransportCategory("GL");
constexpr std::string_view kLinkManagerCoreDomain = "com.vexlo.hvx";
constexpr std::string_view kLinkManagerDemoDomain = "com.vexlo.demo-settings";
// Seconds between the fixed link's connect and the announcement of each mapped destination.
constexpr double kLinkManagerFixedAnnounceDelay = 3;

// Built once, on the first call; later calls return a reference to the same string, so the many
// comparisons with the default device's ID make no new one.
const std::string& defaultPairedDeviceKey() {
  static const std::string key(kHVXDefaultPairedDeviceID);
  return key;
}

// An absent value, a value of another type and an empty string all come back as nullopt. The
// constructor can therefore test just for presence, and an empty FixedInterface does not switch
// the fixed mode on.
std::optional<std::string> linkManagerStringValue(const std::optional<hvx::Value>& value) {
  if (!value) return std::nullopt;
  if (const std::string* text = value->stringValue(); text && !text->empty()) return *text;
  return std::nullopt;
}

std::string linkDescription(const std::shared_ptr<HVXLink>& link) {
  if (!link) return "(null)";
  return link->linkTypeString() + "[" + HVXLinkStateString(link->state()) + "]";
}

void postToDeliveryController(void (HVXLinkDeliveryDelegate::*call)(bool), bool value) {
  platform::Queue::main().async([call, value] {
    if (std::shared_ptr<HVXLinkDeliveryDelegate> delivery = HVXLinkDeliveryDelegate::sharedInstance()) {
      (delivery.get()->*call)(value);
    }
  });
}

}  // namespace

// The internal-install flag and the report interval are written only when a usable value was
// found; otherwise they keep the defaults of the struct.
HVXLinkManagerSettings HVXLinkManagerSettings::fromPreferences() {
  HVXLinkManagerSettings settings;
  if (std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance()) {
    settings.isInternalInstall = device->isInternalInstall();
  }
  const std::optional<hvx::Value> program = QLGetDomainValueForKey(kLinkManagerDemoDomain, "FProgramNumber");
  const std::optional<int64_t> programNumber = program ? program->int64Value() : std::nullopt;
  // Both the switch and the number must match. An absent or non-integer FProgramNumber leaves
  // programNumber empty, and an empty optional never equals 5.
  settings.demoMode = QLGetDomainBoolForKey(kLinkManagerDemoDomain, "StoreDemoMode") && programNumber == 5;
  const std::optional<hvx::Value> openInterval = QLGetDomainValueForKey(kLinkManagerCoreDomain, "ReportFileOpenTimeInterval");
  // Negative values are refused before the cast to unsigned: -1 would otherwise turn into
  // 18446744073709551615 seconds.
  if (std::optional<int64_t> seconds = openInterval ? openInterval->int64Value() : std::nullopt; seconds && *seconds >= 0) {
    settings.reportFileOpenTimeInterval = static_cast<uint64_t>(*seconds);
  }
  // Test-only settings that redirect all traffic: honoured only from a trusted file.
  settings.fixedInterface = linkManagerStringValue(hvx::trustedDomainValueForKey(kLinkManagerCoreDomain, "FixedInterface"));
  settings.fixedInterfaceDestination =
      linkManagerStringValue(hvx::trustedDomainValueForKey(kLinkManagerCoreDomain, "FixedInterfaceDestination"));
  return settings;
}

// Tries IPv4 first, then IPv6, and returns nullopt if neither parses. inet_pton reads numeric
// addresses only, so a host name gives nullopt too. The port is passed in host byte order and
// converted here.
std::optional<HVXSockAddrWrapper> HVXLinkManagerSockAddrFromString(const std::string& text, uint16_t port,
                                                                   const std::optional<std::string>& interface) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // A link-local IPv6 address has meaning only on one interface, so the interface's index has to
    // go in as the scope. For other addresses the scope stays 0, and if_nametoindex also returns 0
    // when no interface has that name.
    if (interface && IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = if_nametoindex(interface->c_str());
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&v6));
  }
  return std::nullopt;
}

// Reads entries of the form deviceID=address, separated by slashes. An entry that cannot be read
// is skipped without giving up the rest, so the result may be empty.
std::map<std::string, HVXSockAddrWrapper> HVXLinkManagerParseDestinationMap(const std::string& text,
                                                                              const std::optional<std::string>& interface) {
  std::map<std::string, HVXSockAddrWrapper> map;
  size_t start = 0;
  // For "A=addr1/B=addr2", 15 characters long, the first round takes positions 0 to 6 and sets
  // start to 8; the second ends at 15 and sets start to 16, which is past the size and ends the
  // loop. Empty text gives one empty piece, which the check for '=' skips.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    const size_t equals = piece.find('=');
    // Exactly one '=' is required: "A" and "A=x=y" are both skipped.
    if (equals == std::string::npos || piece.find('=', equals + 1) != std::string::npos) continue;
    const std::string deviceID = piece.substr(0, equals);
    const std::string address = piece.substr(equals + 1);
    std::optional<HVXSockAddrWrapper> wrapper =
        HVXLinkManagerSockAddrFromString(address, HVXLinkManager::kFixedDestinationPort, interface);
    QLLog(kLinkManagerCoreLog, "added mapping device ID [%@] to destination [%@]", deviceID,
          wrapper ? wrapper->description() : std::string("(null)"));
    // If a device ID occurs twice, the later readable address replaces the earlier one. An
    // unreadable later one leaves the earlier entry as it was.
    if (wrapper) map[deviceID] = *wrapper;
  }
  return map;
}

// ---- creation, start, teardown ----

std::shared_ptr<HVXLinkManager> HVXLinkManager::initWithDelegateSettings(std::weak_ptr<::HVXLinkDelegate> delegate,
                                                                         HVXLinkManagerSettings settings) {
  // The object must belong to a shared_ptr before anything else is set up, because the Bluetooth
  // manager receives it as its delegate. That is why this step is here and not in the constructor,
  // where no owner exists yet.
  std::shared_ptr<HVXLinkManager> manager(new HVXLinkManager(std::move(delegate), std::move(settings)));
  // In fixed-destination mode no Bluetooth manager is created here, and so the interface listener
  // is not started either. btLinkManager_ can be null afterwards, hence the checks before its
  // uses.
  if (!manager->hasFixedDestination_ && manager->settings_.withBluetoothClassic) {
    manager->btLinkManager_ =
        HVXBTLinkManager::initWithDelegatePairedDevice(manager, std::nullopt, manager->settings_.radio);
    if (manager->btLinkManager_) manager->_startNetworkInterfaceListener(true);
  }
  return manager;
}

// Decides the mode for the manager's whole setup: hasFixedDestination_ becomes true only if both
// the interface and the destination are given.
HVXLinkManager::HVXLinkManager(std::weak_ptr<::HVXLinkDelegate> delegate, HVXLinkManagerSettings settings)
    : delegate_(std::move(delegate)), settings_(std::move(settings)) {
  QLLog(kLinkManagerCoreLog, "============= New LinkManager %p starting =============", static_cast<void*>(this));
  if (settings_.fixedInterface && settings_.fixedInterfaceDestination) {
    QLLog(kLinkManagerCoreLog, "Both FixedInterface [%@] and FixedInterfaceDestination [%@] are set. Setting up UDPLink only.",
          *settings_.fixedInterface, *settings_.fixedInterfaceDestination);
    hasFixedDestination_ = true;
  } else {
    // One setting without the other is discarded. This keeps the rule that start relies on when it
    // dereferences fixedInterfaceDestination: the fixed mode implies that both values are present.
    settings_.fixedInterface.reset();
    settings_.fixedInterfaceDestination.reset();
  }
  _startReporter();
}

// Ends the links first, then the listener, the Wi-Fi requests and the managers. Each thing undone
// here was registered outside this object and would otherwise outlast it.
HVXLinkManager::~HVXLinkManager() {
  QLLog(kLinkManagerCoreLog, "============= Dealloc LinkManager %p =============", static_cast<void*>(this));
  for (auto& [cbuuid, table] : cbuuidToLinks_) {
    for (auto& [key, link] : table) link->invalidate();
  }
  _startNetworkInterfaceListener(false);
  // _bringUpWiFi(false) puts the work off while a phone call or a global link is marked as active.
  // Both flags are cleared first, since no later event could complete a deferred shutdown for a
  // destroyed manager.
  isDefaultDeviceOnPhoneCall_ = false;
  isGlobalLinkBroughtUp_ = false;
  _bringUpWiFi(false);
  if (btLinkManager_) btLinkManager_->stop();
  if (wpLinkManager_) wpLinkManager_->setDelegate({});
  if (rqmSubscribed_) {
    if (std::shared_ptr<HVXRQMExchange> exchange = HVXRQMExchange::sharedInstance()) exchange->unsubscribeForRecommendation();
  }
  closeReporterFile();
}

std::shared_ptr<HVXLink> HVXLinkManager::self() {
  // The manager is no link itself: a null link in an event passed upwards stands for it.
  return nullptr;
}

void HVXLinkManager::start() {
  platform::transportQueue().assertCurrent();
  if (btLinkManager_) btLinkManager_->start();
  wpLinkManager_ = ::HVXRZLinkManager::sharedInstance();
  if (wpLinkManager_) wpLinkManager_->setDelegate(weak_from_this());
  if (!hasFixedDestination_) return;
  const std::string& destination = *settings_.fixedInterfaceDestination;
  const uint32_t ipVersion = destination.find(':') != std::string::npos ? 1 : 0;
  std::shared_ptr<HVXLink> link =
      _newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, defaultPairedDeviceKey(), ipVersion,
                                                      kFixedDestinationPort);
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(link);
  if (udp) {
    if (destination.find('=') == std::string::npos) {
      std::optional<HVXSockAddrWrapper> address =
          HVXLinkManagerSockAddrFromString(destination, kFixedDestinationPort, settings_.fixedInterface);
      if (address) udp->setDestinationAddressIsFixedDestinationFromAddress(address, true, std::nullopt);
    } else {
      deviceIDToUDPDestinations_ = HVXLinkManagerParseDestinationMap(destination, settings_.fixedInterface);
      hasDestinationMap_ = true;
      HVXUDPLinkDeviceIDMap reverse;
      for (const auto& [deviceID, address] : deviceIDToUDPDestinations_) reverse[address] = deviceID;
      udp->setDestinationAddressToDeviceIDMap(std::move(reverse));
    }
  }
  _setBestLinkToCurrent(defaultPairedDeviceKey());
  isDefaultDeviceNearby_ = true;
  _nearbyChangedForDefaultDevice();
}

// ---- the link tables ----

void HVXLinkManager::fileLinkForDeviceIDLinkKey(const std::shared_ptr<HVXLink>& link, const std::string& cbuuid,
                                                std::string_view linkKey) {
  // A device has one link per key. Another link under the same key is invalidated before the new
  // one takes its place; filing the same link again keeps it. Filing does not choose the current
  // link: that follows when the link reports its connect.
  if (!link) return;
  LinkTable& table = cbuuidToLinks_[cbuuid];
  auto found = table.find(linkKey);
  if (found != table.end() && found->second != link) {
    found->second->invalidate();
    table.erase(found);
  }
  table[std::string(linkKey)] = link;
  link->setDelegate(weak_from_this());
}

// At most one local UDP link is filed per device. If there already is one, it is returned
// unchanged, and the IP version and port passed in have no effect.
std::shared_ptr<HVXLink> HVXLinkManager::_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(
    const OptionalID& deviceUniqueID, const std::string& cbuuid, uint32_t ipVersion, uint16_t port) {
  if (std::shared_ptr<HVXLink> existing = linkForDeviceIDLinkKey(cbuuid, kHVXLinkLocalUDPKey)) return existing;
  std::shared_ptr<HVXUDPLink> link = HVXUDPLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
  fileLinkForDeviceIDLinkKey(link, cbuuid, kHVXLinkLocalUDPKey);
  // The port goes in before the socket is requested. Of the three flags after the IP version, only
  // the one for Wi-Fi is set.
  link->setPort(port);
  std::optional<HVXInterfaceAddressList> interfaces =
      link->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(ipVersion, false, true, false);
  QLLog(kLinkManagerCoreLog, "created new UDPLink %@ state %s with %lu interfaces", cbuuid,
        HVXLinkStateString(link->state()), static_cast<uint64_t>(interfaces ? interfaces->size() : 0));
  return link;
}

// With verifyWithLink set, the entry goes only if it still holds that very link, so a late event
// of a replaced link cannot remove its successor. With null, whatever link is filed under the key
// is removed.
void HVXLinkManager::_removeLinkForDeviceIDLinkKeyVerifyWithLink(const std::string& cbuuid, std::string_view linkKey,
                                                                 const std::shared_ptr<HVXLink>& verifyWithLink) {
  auto table = cbuuidToLinks_.find(cbuuid);
  if (table == cbuuidToLinks_.end()) return;
  auto found = table->second.find(linkKey);
  if (found == table->second.end()) return;
  if (verifyWithLink && found->second != verifyWithLink) return;
  QLLog(kLinkManagerCoreLog, "removing %@ from links for device %@",
        verifyWithLink ? linkDescription(verifyWithLink) : std::string("a BT/BTLE link"), cbuuid);
  // The local reference keeps the link alive after the erase, which may drop the last other one.
  // Unfiling comes before invalidate, so an event raised by it finds no entry to remove again, and
  // the new choice is made last, from what remains.
  std::shared_ptr<HVXLink> link = found->second;
  table->second.erase(found);
  link->invalidate();
  _setBestLinkToCurrent(cbuuid);
}

// The table is moved out and erased before the links are invalidated. A callback during the loop
// can then change cbuuidToLinks_ without disturbing the iteration, and the closing selection finds
// no links for the device.
void HVXLinkManager::_removeAllLinksForDeviceID(const std::string& cbuuid) {
  auto table = cbuuidToLinks_.find(cbuuid);
  if (table == cbuuidToLinks_.end()) return;
  LinkTable links = std::move(table->second);
  cbuuidToLinks_.erase(table);
  for (auto& [key, link] : links) link->invalidate();
  _setBestLinkToCurrent(cbuuid);
}

// Returns null for a null table or if no link qualifies. Starting from the unusable overhead with
// a strict comparison means that a link reporting that value is never chosen, and that ties go to
// the earlier entry: of connected links with usable overheads 40, 20 and 20, the second wins.
std::shared_ptr<HVXLink> HVXLinkManager::_selectBestLink(const LinkTable* links) {
  if (!links) return nullptr;
  std::shared_ptr<HVXLink> best;
  uint64_t bestOverhead = kHVXLinkHeaderOverheadUnusable;
  for (const auto& [key, link] : *links) {
    if (link->state() != HVXLinkStateConnected) continue;
    const uint64_t overhead = link->headerOverhead();
    if (overhead < bestOverhead) {
      best = link;
      bestOverhead = overhead;
    }
  }
  return best;
}

// Looks up by kind whatever the link's state, so callers that want to send must check for
// connected themselves.
std::shared_ptr<HVXLink> HVXLinkManager::linkForDeviceIDLinkKey(const std::string& cbuuid,
                                                                std::string_view linkKey) const {
  auto table = cbuuidToLinks_.find(cbuuid);
  if (table == cbuuidToLinks_.end()) return nullptr;
  auto found = table->second.find(linkKey);
  return found == table->second.end() ? nullptr : found->second;
}

// Gives the choice last stored by _setBestLinkToCurrent, without selecting again. The link's state
// may have changed since, which is why the send path checks it once more.
std::shared_ptr<HVXLink> HVXLinkManager::currentLinkForDeviceID(const std::string& cbuuid) const {
  auto found = deviceIDToCurrentLink_.find(cbuuid);
  return found == deviceIDToCurrentLink_.end() ? nullptr : found->second.link;
}

bool HVXLinkManager::isConnectedToDeviceID(const std::string& deviceID) {
  platform::transportQueue().assertCurrent();
  return currentLinkForDeviceID(deviceID) != nullptr;
}

std::string HVXLinkManager::linkKeyInTable(const std::string& cbuuid, const std::shared_ptr<HVXLink>& link) const {
  auto table = cbuuidToLinks_.find(cbuuid);
  if (table != cbuuidToLinks_.end()) {
    for (const auto& [key, filed] : table->second) {
      if (filed == link) return key;
    }
  }
  // A link no longer filed: its kind names its key.
  return std::string(link ? link->linkKey() : kHVXLinkNoneKey);
}

// A link's alternate delegate has priority while it is alive. When it was never set or has gone,
// the manager's own delegate is used; the result is null if that has gone too.
std::shared_ptr<::HVXLinkDelegate> HVXLinkManager::upwardDelegateFor(const std::shared_ptr<HVXLink>& link) const {
  if (link) {
    if (std::shared_ptr<::HVXLinkDelegate> alternate = link->alternateDelegate().lock()) return alternate;
  }
  return delegate_.lock();
}

// Call this after every change to a device's table or to a link's state. It compares the stored
// choice with a new selection and reports only a difference. Moving straight from one link to
// another sends a second connect and no disconnect in between.
void HVXLinkManager::_setBestLinkToCurrent(const std::string& cbuuid) {
  std::optional<CurrentLink> oldLink;
  if (auto found = deviceIDToCurrentLink_.find(cbuuid); found != deviceIDToCurrentLink_.end()) oldLink = found->second;
  auto table = cbuuidToLinks_.find(cbuuid);
  std::shared_ptr<HVXLink> best = _selectBestLink(table == cbuuidToLinks_.end() ? nullptr : &table->second);
  std::optional<CurrentLink> newLink;
  // The key is kept next to the link because _processLinkChangeForDefaultDeviceFromTo later needs
  // the old link's kind, when that link may no longer be in the table.
  if (best) newLink = CurrentLink{best, linkKeyInTable(cbuuid, best)};
  QLLog(kLinkManagerCoreLog, "_setBestLinkToCurrent cbuuid %@ oldlink %@ newlink %@", cbuuid,
        linkDescription(oldLink ? oldLink->link : nullptr), linkDescription(best));
  if ((oldLink ? oldLink->link : nullptr) == best) return;
  QLLog(kLinkManagerCoreLog, "set current link from %@ to %@ for cbuuid %@ deviceUniqueID %@",
        linkDescription(oldLink ? oldLink->link : nullptr), linkDescription(best), cbuuid,
        best && best->deviceUniqueID() ? *best->deviceUniqueID() : std::string("(null)"));
  // The default device's local and cloud connectivity are tracked apart and its loss can be held
  // back, so it does not get the plain connect and disconnect events below. That path also updates
  // deviceIDToCurrentLink_ itself.
  if (cbuuid == defaultPairedDeviceKey() && !hasFixedDestination_) {
    _processLinkChangeForDefaultDeviceFromTo(oldLink, newLink);
    return;
  }
  if (newLink) {
    // Stored before the delegate is told, so that a packet sent from within its callback already
    // finds the new link.
    deviceIDToCurrentLink_[cbuuid] = *newLink;
    if (hasFixedDestination_) {
      _connectivityChangedForDefaultDeviceIsCloudConnected(true, false);
      return;
    }
    QLLog(kLinkManagerCoreLog, "sending UTunController didConnectForDevice %@", cbuuid);
    if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(best)) {
      target->linkDidConnectForDeviceUniqueIDCbuuid(self(), std::nullopt, cbuuid);
    }
    return;
  }
  deviceIDToCurrentLink_.erase(cbuuid);
  if (hasFixedDestination_) {
    _connectivityChangedForDefaultDeviceIsCloudConnected(false, false);
    return;
  }
  QLLog(kLinkManagerCoreLog, "sending UTunController didDisconnectForDevice %@", cbuuid);
  // No new link exists at this point, so the old one decides which delegate hears of the
  // disconnect.
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(oldLink ? oldLink->link : nullptr)) {
    target->linkDidDisconnectForDeviceUniqueIDCbuuid(self(), std::nullopt, cbuuid);
  }
}

// ---- the send path ----

void HVXLinkManager::countSendResult(HVXLinkSendResult result, int64_t length) {
  // A negative length counts as 0 bytes, since the cast would turn it into a huge unsigned number.
  // The packet itself is still counted.
  if (HVXLinkSendResultCountsAsSent(result)) {
    totalBytesSent_ += static_cast<uint64_t>(length > 0 ? length : 0);
    ++totalPacketsSent_;
  } else {
    ++totalPacketsDropped_;
  }
}

// The end for a packet that no link takes. It is released here unless the caller owns it, so the
// packet must not be used after this call; log its length beforehand.
HVXLinkSendResult HVXLinkManager::dropPacket(HVXLinkPacketBuffer* packet) {
  ++totalPacketsDropped_;
  if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  return HVXLinkSendResultNotConnected;
}

HVXLinkSendResult HVXLinkManager::_sendPacketBufferToDeviceUniqueIDCbuuidLink(HVXLinkPacketBuffer* packet,
                                                                              const OptionalID& deviceUniqueID,
                                                                              const OptionalID& cbuuid,
                                                                              const std::shared_ptr<HVXLink>& link) {
  // Length and flag are read before the send, because the link takes over a packet that is not
  // owned by the caller and may have released it on return.
  const int64_t length = packet->length;
  const bool defaultDevice = packet->defaultPairedDevice != 0;
  HVXLinkSendResult result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
  if (defaultDevice) {
    QLLog(kLinkManagerCoreLog, "sending a packet over %@ (%zdB) = %s", link->linkTypeString(), length,
          HVXLinkSendResultString(result));
  }
  countSendResult(result, length);
  return result;
}

// A mapped device is reached over the default device's UDP link, at its address from the map. With
// a map, an unmapped device other than the default one uses its own current link; without a map,
// each device does. In the remaining cases, such as no cbuuid or no connected link, nothing is
// sent and the result stays NotConnected.
HVXLinkSendResult HVXLinkManager::sendOverFixedPath(HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) {
  const int64_t length = packet->length;
  std::shared_ptr<HVXLink> defaultLink = currentLinkForDeviceID(defaultPairedDeviceKey());
  HVXLinkSendResult result = HVXLinkSendResultNotConnected;
  bool sent = false;
  if (hasDestinationMap_ && cbuuid) {
    auto mapped = deviceIDToUDPDestinations_.find(*cbuuid);
    if (mapped != deviceIDToUDPDestinations_.end()) {
      // With no current link there is nothing to send over: the packet is dropped.
      if (auto udp = std::dynamic_pointer_cast<HVXUDPLink>(defaultLink)) {
        result = udp->sendPacketBufferDestinationToDeviceID(packet, mapped->second, std::nullopt);
        sent = true;
        QLLog(kLinkManagerCoreLog, "sending a packet over %@ (%zdB) = %s", udp->linkTypeString(), length,
              HVXLinkSendResultString(result));
      }
    } else if (*cbuuid != defaultPairedDeviceKey()) {
      std::shared_ptr<HVXLink> link = currentLinkForDeviceID(*cbuuid);
      if (link && link->state() == HVXLinkStateConnected) {
        result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
        sent = true;
        QLLog(kLinkManagerCoreLog, "sending a packet over %@ (%zdB) = %s", link->linkTypeString(), length,
              HVXLinkSendResultString(result));
      }
    }
  } else if (cbuuid) {
    std::shared_ptr<HVXLink> link = currentLinkForDeviceID(*cbuuid);
    if (link && link->state() == HVXLinkStateConnected) {
      result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
      sent = true;
      QLLog(kLinkManagerCoreLog, "sending a packet over %@ (%zdB) = %s", link->linkTypeString(), length,
            HVXLinkSendResultString(result));
    }
  }
  // Once a link was given the packet, its release is the link's business, even if the send failed.
  // Only a packet that was offered to no link is released here, and not if the caller owns it.
  if (!sent && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  countSendResult(result, length);
  return result;
}

HVXLinkSendResult HVXLinkManager::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                          const OptionalID& deviceUniqueID,
                                                                          const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (!packet) return HVXLinkSendResultNotConnected;
  if (settings_.isInternalInstall || settings_.demoMode) {
    // Without a reader's timer the send path drives the reports; the 30 s limit keeps it cheap.
    if (!reporterTimer_) generateLinkReportForceReport(platform::Clock::monotonicNow(), false);
    if (hasFixedDestination_) return sendOverFixedPath(packet, deviceUniqueID, cbuuid);
  }
  std::shared_ptr<HVXLink> link;
  std::shared_ptr<HVXLink> controlLink;
  bool linkChosen = false;
  if (packet->defaultPairedDevice) {
    if (currentDefaultDeviceLinkType_ == HVXLinkTypeTrexaWiFi || currentDefaultDeviceLinkType_ == HVXLinkTypeTrexaWWAN) {
      if (!packet->cloudEnabled) {
        QLLog(kLinkManagerCoreLog, "dropping a packet (%zdB) over link type (%d), #dropped: %zd.", packet->length,
              static_cast<int64_t>(currentDefaultDeviceLinkType_), totalPacketsDropped_ + 1);
        return dropPacket(packet);
      }
    } else if (currentDefaultDeviceLinkType_ == HVXLinkTypeInfraWifi && packet->cloudEnabled && cbuuid) {
      std::shared_ptr<HVXLink> global = linkForDeviceIDLinkKey(*cbuuid, kHVXLinkGlobalKey);
      if (global && global->state() == HVXLinkStateConnected) {
        QLLog(kLinkManagerCoreLog, "use %@ for cloud enabled packet.", global->linkTypeString());
        link = global;
        linkChosen = true;
        if (packet->controlChannel) {
          std::shared_ptr<HVXLink> current = currentLinkForDeviceID(*cbuuid);
          if (current && current != global) controlLink = current;
        }
      }
    }
  }
  if (!linkChosen && cbuuid) link = currentLinkForDeviceID(*cbuuid);
  if (!link) {
    QLLog(kLinkManagerCoreLog, "no current link for %@", cbuuid ? *cbuuid : std::string("(null)"));
    HVXLinkSendResult result = dropPacket(packet);
    if (cbuuid && *cbuuid != defaultPairedDeviceKey()) {
      QLLog(kLinkManagerCoreLog, "No current link for %@ -- asking Nearlo to connect.", *cbuuid);
      if (std::shared_ptr<::HVXRZLinkManager> proximity = ::HVXRZLinkManager::sharedInstance()) {
        proximity->connectToPeer(*cbuuid);
      }
    }
    return result;
  }
  if (link->state() != HVXLinkStateConnected) {
    QLLog(kLinkManagerCoreLog, "dropped data for device %@", cbuuid ? *cbuuid : std::string("(null)"));
    HVXLinkSendResult result = dropPacket(packet);
    startLinkForDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
    return result;
  }
  HVXLinkPacketBuffer* copy = nullptr;
  if (controlLink) copy = HVXLinkPacketBufferClone(packet);
  HVXLinkSendResult result = _sendPacketBufferToDeviceUniqueIDCbuuidLink(packet, deviceUniqueID, cbuuid, link);
  if (copy) {
    QLLog(kLinkManagerCoreLog, "use %@ for control message", controlLink->linkTypeString());
    // The copy is the manager's own, whatever the original's ownership.
    copy->callerOwned = 0;
    if (_sendPacketBufferToDeviceUniqueIDCbuuidLink(copy, deviceUniqueID, cbuuid, controlLink) ==
        HVXLinkSendResultSuccess) {
      result = HVXLinkSendResultSuccess;
    }
  }
  return result;
}

void HVXLinkManager::flushBufferToDeviceUniqueIDCbuuid(int direction, const OptionalID&, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (hasFixedDestination_ || !cbuuid) return;
  if (std::shared_ptr<HVXLink> link = linkForDeviceIDLinkKey(*cbuuid, kHVXLinkBTKey)) link->flushBuffer(direction);
}

void HVXLinkManager::triggerFixedInterfaceLinksDidConnect() {
  platform::transportQueue().assertCurrent();
  if (!hasFixedDestination_) return;
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  HVXTransportThreadAddBlock([weakSelf](bool cancelled) {
    std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
    if (cancelled || !manager) return;
    std::shared_ptr<::HVXLinkDelegate> delegate = manager->delegate_.lock();
    if (!delegate) return;
    std::shared_ptr<HVXLink> link = manager->currentLinkForDeviceID(defaultPairedDeviceKey());
    for (const auto& [deviceID, address] : manager->deviceIDToUDPDestinations_) {
      delegate->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, deviceID);
    }
  });
}

// ---- the default paired device ----

void HVXLinkManager::_bringUpWiFi(bool up) {
  // Asking for Wi-Fi cancels a shutdown that was waiting for a phone call to end. The cancel comes
  // before the early return, because during such a wait Wi-Fi still counts as brought up.
  if (up) {
    if (shouldBringWiFiDown_) {
      QLLog(kLinkManagerCoreLog, "resetting _shouldBringWiFiDown to NO");
      shouldBringWiFiDown_ = false;
    }
    if (isWiFiBroughtUp_) return;
    QLLog(kLinkManagerCoreLog, "enable AutoAssociation and WoW now");
    isWiFiBroughtUp_ = true;
    platform::Queue::main().async([] {
      if (std::shared_ptr<UTLWiFiManager> wifi = UTLWiFiManager::sharedInstance()) {
        wifi->addWoWClient(kWiFiClientName);
        wifi->addWiFiAutoAssociationClientToken(kWiFiClientToken);
      }
    });
    return;
  }
  if (!isWiFiBroughtUp_) return;
  // The shutdown is only noted here and isWiFiBroughtUp_ stays true, as the client registrations
  // remain in place until the shutdown is really carried out.
  if (isDefaultDeviceOnPhoneCall_) {
    QLLog(kLinkManagerCoreLog, "Deferring disabling AutoAssociation and WoW because we are on a phone call");
    shouldBringWiFiDown_ = true;
    return;
  }
  // A global link that is up also keeps Wi-Fi. If the device is on the Fluxar link type, the
  // global link is no longer needed and is asked to stop; on another type it is left running.
  if (isGlobalLinkBroughtUp_) {
    if (currentDefaultDeviceLinkType_ == HVXLinkTypeFluxar) {
      QLLog(kLinkManagerCoreLog, "Deferring disabling AutoAssociation and WoW, wait for GlobalLink disconnect.");
      stopGlobalLinkForDefaultPairedDevice();
    } else {
      QLLog(kLinkManagerCoreLog, "Deferring disabling AutoAssociation and WoW, current linkType:%d.",
            static_cast<int64_t>(currentDefaultDeviceLinkType_));
    }
    return;
  }
  QLLog(kLinkManagerCoreLog, "Disable AutoAssociation and WoW now");
  shouldBringWiFiDown_ = false;
  // The flag changes at once, while the registrations follow on the main queue. The queue is
  // serial, so a quick up and down reaches the Wi-Fi manager in that order.
  isWiFiBroughtUp_ = false;
  platform::Queue::main().async([] {
    if (std::shared_ptr<UTLWiFiManager> wifi = UTLWiFiManager::sharedInstance()) {
      wifi->removeWoWClient(kWiFiClientName);
      wifi->removeWiFiAutoAssociationClientToken(kWiFiClientToken);
    }
  });
}

void HVXLinkManager::_processLinkChangeForDefaultDeviceFromTo(const std::optional<CurrentLink>& oldLink,
                                                              const std::optional<CurrentLink>& newLink) {
  const bool oldBT = oldLink && oldLink->linkKey == kHVXLinkBTKey;
  const bool newBT = newLink && newLink->linkKey == kHVXLinkBTKey;
  // The link's kind (its own key, not the one it was filed under) tells a global link.
  const std::shared_ptr<HVXLink> newGlobal =
      newLink && newLink->link && newLink->link->linkKey() == kHVXLinkGlobalKey ? newLink->link : nullptr;
  QLLog(kLinkManagerCoreLog, "process link change for default paired device (oldLink:%@, newLink:%@).",
        linkDescription(oldLink ? oldLink->link : nullptr), linkDescription(newLink ? newLink->link : nullptr));
  if (oldBT != newBT) isDefaultDeviceUsingBTLink_ = newBT;

  bool noConnectivityReport = false;
  bool skipHandshake = false;
  // A connected link that carries the device's traffic now (the UDP link set up over Bluetooth)
  // keeps the device connected: the tunnel is not told it went away, and the handshake runs over
  // that link at once instead of waiting for a Wi-Fi bring-up this device may never see.
  bool keepsLocalConnectivity = false;
  if (newLink) {
    deviceIDToCurrentLink_[defaultPairedDeviceKey()] = *newLink;
    if (newBT || newGlobal) {
      _connectivityChangedForDefaultDeviceIsCloudConnected(newBT, newGlobal != nullptr);
    } else if (doesDefaultDevicePreferInfraWiFi_) {
      skipHandshake = true;
    } else if (linkCarriesDefaultDeviceTraffic(newLink->link)) {
      keepsLocalConnectivity = true;
    } else {
      noConnectivityReport = true;
    }
  } else {
    deviceIDToCurrentLink_.erase(defaultPairedDeviceKey());
    noConnectivityReport = true;
  }

  if (!skipHandshake) {
    if (keepsLocalConnectivity) {
      _connectivityChangedForDefaultDeviceIsCloudConnected(true, lastSentDefaultDeviceCloudConnectivity_);
    }
    const bool immediately = doesDefaultDevicePreferInfraWiFi_ || keepsLocalConnectivity;
    const bool handshakeRuns = oldBT != newBT ? startHandshake(oldBT, immediately) : true;
    if (noConnectivityReport) {
      hasDelayedNoConnectivityNotification_ = handshakeRuns;
      _connectivityChangedForDefaultDeviceIsCloudConnected(false, lastSentDefaultDeviceCloudConnectivity_);
    }
  }

  HVXLinkType type = HVXLinkTypeNone;
  if (newBT) {
    type = HVXLinkTypeFluxar;
  } else if (newLink && newLink->linkKey == kHVXLinkLocalUDPKey) {
    type = HVXLinkTypeInfraWifi;
  } else if (newGlobal) {
    type = static_cast<HVXLinkType>(newGlobal->clientLinkType());
  }
  if (type == currentDefaultDeviceLinkType_) return;
  QLLog(kLinkManagerCoreLog, "Link type changed from %lu to %lu, current link: %@",
        static_cast<uint64_t>(currentDefaultDeviceLinkType_), static_cast<uint64_t>(type),
        newLink ? newLink->link->linkTypeString() : std::string("NoLink"));
  currentDefaultDeviceLinkType_ = type;
  if (type == HVXLinkTypeFluxar) {
    stopGlobalLinkForDefaultPairedDevice();
    _bringUpWiFi(false);
  }
  if (type == HVXLinkTypeInfraWifi && doesDefaultDevicePreferInfraWiFi_) {
    _subscribeToRQMForLinkRecommendation(0);
  } else {
    _unsubscribeFromRQMForLinkRecommendation();
  }
  if (std::shared_ptr<HVXRQMExchange> exchange = HVXRQMExchange::sharedInstance()) {
    exchange->handleActiveLinkChange(_getRQMLinkTypeFromHVXLinkType(type));
  }
}

bool HVXLinkManager::linkCarriesDefaultDeviceTraffic(const std::shared_ptr<HVXLink>& link) const {
  if (!link || link->state() != HVXLinkStateConnected) return false;
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(link);
  if (!udp) return true;  // connected is all another kind of link tells
  const std::optional<HVXInterfaceAddressList> interfaces = udp->copyCurrentNetworkInterfaces();
  return interfaces && !interfaces->empty();
}

void HVXLinkManager::_connectivityChangedForDefaultDeviceIsCloudConnected(bool local, bool cloud) {
  if (local) hasDelayedNoConnectivityNotification_ = false;
  if (local != lastSentDefaultDeviceConnectivity_ || cloud != lastSentDefaultDeviceCloudConnectivity_) {
    QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice: local(%d -> %d), cloud(%d -> %d).",
          lastSentDefaultDeviceConnectivity_, local, lastSentDefaultDeviceCloudConnectivity_, cloud);
    lastSentDefaultDeviceConnectivity_ = local;
    lastSentDefaultDeviceCloudConnectivity_ = cloud;
    if (std::shared_ptr<::HVXLinkDelegate> delegate = delegate_.lock()) {
      if (local || cloud) {
        QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice sending UTunController didConnectForDevice (default)");
        delegate->linkDidConnectForDeviceUniqueIDCbuuid(self(), std::nullopt, defaultPairedDeviceKey());
      } else {
        QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice sending UTunController didDisconnectForDevice (default)");
        delegate->linkDidDisconnectForDeviceUniqueIDCbuuid(self(), std::nullopt, defaultPairedDeviceKey());
      }
    }
  }
  if (hasDelayedNoConnectivityNotification_) {
    QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice NOT(delay) sending defaultPeerConnectivityChanged: %d",
          local);
  } else if (local != lastSentDefaultPeerConnectivity_) {
    lastSentDefaultPeerConnectivity_ = local;
    QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice sending defaultPeerConnectivityChanged: %d", local);
    postToDeliveryController(&HVXLinkDeliveryDelegate::defaultPeerConnectivityChanged, local);
  }
  QLLog(kLinkManagerCoreLog, "_connectivityChangedForDefaultDevice sending defaultPeerCloudConnectivityChanged: %d", cloud);
  postToDeliveryController(&HVXLinkDeliveryDelegate::defaultPeerCloudConnectivityChanged, cloud);
}

void HVXLinkManager::_nearbyChangedForDefaultDevice() {
  if (isDefaultDeviceNearby_ == lastSentDefaultDeviceNearby_) return;
  QLLog(kLinkManagerCoreLog, "_nearbyChangedForDefaultDevice: %d -> %d", lastSentDefaultDeviceNearby_,
        isDefaultDeviceNearby_);
  lastSentDefaultDeviceNearby_ = isDefaultDeviceNearby_;
  postToDeliveryController(&HVXLinkDeliveryDelegate::defaultPeerNearbyChanged, lastSentDefaultDeviceNearby_);
}

// ---- the links' events ----

void HVXLinkManager::linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                           const OptionalID&, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerCoreLog, "%@ didConnectForDevice %@", linkDescription(link),
        cbuuid ? *cbuuid : std::string("(null)"));
  if (cbuuid) _setBestLinkToCurrent(*cbuuid);
  if (!hasFixedDestination_) return;
  if (std::shared_ptr<::HVXRZLinkManager> proximity = ::HVXRZLinkManager::sharedInstance()) {
    for (const auto& [deviceID, address] : deviceIDToUDPDestinations_) proximity->setAlwaysConnectedForCBUUID(deviceID);
  }
  std::weak_ptr<HVXLinkManager> weakSelf = weak_from_this();
  std::weak_ptr<HVXLink> weakLink = link;
  platform::Queue::main().after(kLinkManagerFixedAnnounceDelay, [weakSelf, weakLink] {
    HVXTransportThreadAddBlock([weakSelf, weakLink](bool cancelled) {
      std::shared_ptr<HVXLinkManager> manager = weakSelf.lock();
      if (cancelled || !manager) return;
      std::shared_ptr<::HVXLinkDelegate> delegate = manager->delegate_.lock();
      if (!delegate) return;
      std::shared_ptr<HVXLink> connected = weakLink.lock();
      for (const auto& [deviceID, address] : manager->deviceIDToUDPDestinations_) {
        delegate->linkDidConnectForDeviceUniqueIDCbuuid(connected, std::nullopt, deviceID);
      }
    });
  });
}

void HVXLinkManager::linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                              const OptionalID&, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  QLLog(kLinkManagerCoreLog, "%@ didDisconnectForDevice %@", linkDescription(link),
        cbuuid ? *cbuuid : std::string("(null)"));
  if (!link || !cbuuid) return;
  const std::string key = linkKeyInTable(*cbuuid, link);
  _removeLinkForDeviceIDLinkKeyVerifyWithLink(*cbuuid, key, link);
  if (key != kHVXLinkBTKey && key != kHVXLinkBTLEKey) return;
  if (auto bt = std::dynamic_pointer_cast<HVXBTLink>(link); bt && btLinkManager_) btLinkManager_->removeLink(bt);
  if (auto le = std::dynamic_pointer_cast<::HVXBTLELink>(link); le && wpLinkManager_) wpLinkManager_->removeLink(le);
}

bool HVXLinkManager::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                                  HVXLinkPacketBuffer* packet,
                                                                  const OptionalID& deviceUniqueID,
                                                                  const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (!packet) return false;
  totalBytesReceived_ += static_cast<uint64_t>(packet->length > 0 ? packet->length : 0);
  ++totalPacketsReceived_;
  // The paired device's UDP link is open to the whole network: until a destination came over a
  // trusted path it has no peer, and nothing it reads is the paired device's.
  if (!hasFixedDestination_ && cbuuid == defaultPairedDeviceKey()) {
    if (auto* udp = dynamic_cast<HVXUDPLink*>(link.get()); udp && !udp->destinationAddress()) {
      QLLog(kLinkManagerCoreLog, "dropping a datagram (%zdB) over %@ without a destination", packet->length,
            udp->linkTypeString());
      return true;
    }
  }
  if (HVXLinkPacketIsLinkManagerCommand(*packet)) {
    _processLMCommandPacketFromLinkDeviceUniqueIDCbuuid(packet, link, deviceUniqueID, cbuuid);
    return true;
  }
  if (packet->length > 0 && (packet->data[0] & 0x20) != 0) hvx::kernelTracePoint(kLinkManagerTracedPacketTrace);
  std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link);
  if (!target) return false;
  return target->linkDidReceivePacketFromDeviceUniqueIDCbuuid(self(), packet, deviceUniqueID, cbuuid);
}

void HVXLinkManager::linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available,
                                                               const OptionalID& deviceUniqueID,
                                                               const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(self(), available, deviceUniqueID, cbuuid);
  }
}

void HVXLinkManager::linkHostAwakeDidChangeDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, bool awake,
                                                                const OptionalID&, const OptionalID&) {
  platform::transportQueue().assertCurrent();
  if (!link || link->cbuuid() != defaultPairedDeviceKey()) return;
  postToDeliveryController(&HVXLinkDeliveryDelegate::defaultPeerAwakeStateChanged, awake);
}

void HVXLinkManager::linkDidConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                   const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (cbuuid != defaultPairedDeviceKey()) return;
  QLLog(kLinkManagerCoreLog, "didConnectOverCloud for %@.", *cbuuid);
  _setBestLinkToCurrent(*cbuuid);
  _connectivityChangedForDefaultDeviceIsCloudConnected(lastSentDefaultDeviceConnectivity_, true);
}

void HVXLinkManager::linkDidFailToConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                         const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (cbuuid != defaultPairedDeviceKey()) return;
  QLLog(kLinkManagerCoreLog, "didFailToConnectOverCloud for %@.", *cbuuid);
  stopGlobalLinkForDefaultPairedDevice();
  _setBestLinkToCurrent(*cbuuid);
  _connectivityChangedForDefaultDeviceIsCloudConnected(lastSentDefaultDeviceConnectivity_, false);
}

void HVXLinkManager::linkDidDisconnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID&,
                                                      const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (!link || link->cbuuid() != defaultPairedDeviceKey()) return;
  QLLog(kLinkManagerCoreLog, "didDisconnectOverCloud for %@.", cbuuid ? *cbuuid : std::string("(null)"));
  stopGlobalLink(defaultPairedDeviceKey());
  if (cbuuid) _setBestLinkToCurrent(*cbuuid);
  _connectivityChangedForDefaultDeviceIsCloudConnected(lastSentDefaultDeviceConnectivity_, false);
  if (delayedGlobalLinkBringUp_) {
    QLLog(kLinkManagerCloudGLLog, "GlobalLink bring-up is delayed, requesting a new TX allocation.");
    _startGlobalLinkForDefaultPairedDevice();
  }
}

// ---- a session's global link's own events, for its session ----

void HVXLinkManager::linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& link, const hvx::Data& skeData) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) target->linkDidReceiveSKEData(link, skeData);
}

void HVXLinkManager::linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(
    const std::shared_ptr<HVXLink>& link, int8_t linkID, const hvx::ValueDictionary& localAttributes,
    const hvx::ValueDictionary& remoteAttributes) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) {
    target->linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(link, linkID, localAttributes, remoteAttributes);
  }
}

void HVXLinkManager::linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& link, int8_t linkID) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) {
    target->linkDidDisconnectUnderlyingLinkID(link, linkID);
  }
}

void HVXLinkManager::linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(
    const std::shared_ptr<HVXLink>& link, bool succeeded, int8_t currentDefaultLinkID) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) {
    target->linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(link, succeeded, currentDefaultLinkID);
  }
}

void HVXLinkManager::linkDidRATChange(const std::shared_ptr<HVXLink>& link, uint8_t radioAccessTechnology) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) {
    target->linkDidRATChange(link, radioAccessTechnology);
  }
}

void HVXLinkManager::linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& link, uint16_t mtu) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) target->linkDidCellularMTUChange(link, mtu);
}

void HVXLinkManager::linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& link, const hvx::ValueDictionary& event) {
  platform::transportQueue().assertCurrent();
  if (std::shared_ptr<::HVXLinkDelegate> target = upwardDelegateFor(link)) target->linkDidReceiveReportEvent(link, event);
}

// ---- the managers' events ----

void HVXLinkManager::armNearbyLossTimer() {
  // The block holds a strong reference, so the manager lives at least until the delay is over.
  // Timers are not cancelled: one that fires after the device has returned finds nearness equal to
  // the last sent value and the held-back flag cleared, if a local connection was reported, and
  // then sends nothing.
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  platform::Queue::main().after(kNearbyLossDelay, [manager] {
    HVXTransportThreadAddBlock([manager](bool cancelled) {
      if (cancelled) return;
      manager->_nearbyChangedForDefaultDevice();
      if (manager->hasDelayedNoConnectivityNotification_) {
        // Cleared first, because the call below would otherwise hold the loss back once more.
        manager->hasDelayedNoConnectivityNotification_ = false;
        manager->_connectivityChangedForDefaultDeviceIsCloudConnected(false,
                                                                      manager->lastSentDefaultDeviceCloudConnectivity_);
      }
    });
  });
}

void HVXLinkManager::radioPoweredOffForLinkKey(std::string_view linkKey) {
  platform::transportQueue().assertCurrent();
  if (linkKey == kHVXLinkBTKey) {
    isDefaultDeviceNearby_ = false;
    armNearbyLossTimer();
  }
  std::vector<std::string> peers;
  for (const auto& [cbuuid, table] : cbuuidToLinks_) peers.push_back(cbuuid);
  for (const std::string& cbuuid : peers) _removeLinkForDeviceIDLinkKeyVerifyWithLink(cbuuid, linkKey, nullptr);
}

void HVXLinkManager::adoptManagerLinkForLinkKey(const std::shared_ptr<HVXLink>& link, std::string_view linkKey) {
  platform::transportQueue().assertCurrent();
  const std::string cbuuid = link->cbuuid().value_or(std::string());
  fileLinkForDeviceIDLinkKey(link, cbuuid, linkKey);
  if (linkKey == kHVXLinkBTKey && cbuuid == defaultPairedDeviceKey()) {
    isDefaultDeviceNearby_ = true;
    _nearbyChangedForDefaultDevice();
    if (doesDefaultDevicePreferInfraWiFi_) _suspendBTLinkCbuuid(true, cbuuid);
  }
}

void HVXLinkManager::dropManagerLinkForLinkKey(const std::shared_ptr<HVXLink>& link, std::string_view linkKey) {
  platform::transportQueue().assertCurrent();
  const std::string cbuuid = link->cbuuid().value_or(std::string());
  if (linkKey == kHVXLinkBTLEKey) {
    stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(std::nullopt, cbuuid, false);
    return;
  }
  if (cbuuid == defaultPairedDeviceKey()) {
    isDefaultDeviceNearby_ = false;
    armNearbyLossTimer();
  }
  _removeLinkForDeviceIDLinkKeyVerifyWithLink(cbuuid, linkKey, link);
}

void HVXLinkManager::classicPairedDeviceChanged() {
  platform::transportQueue().assertCurrent();
  isDefaultDeviceNearby_ = false;
  _nearbyChangedForDefaultDevice();
  hasDelayedNoConnectivityNotification_ = false;
  _connectivityChangedForDefaultDeviceIsCloudConnected(false, lastSentDefaultDeviceCloudConnectivity_);
  std::vector<std::string> peers;
  for (const auto& [cbuuid, table] : cbuuidToLinks_) peers.push_back(cbuuid);
  for (const std::string& cbuuid : peers) _removeLinkForDeviceIDLinkKeyVerifyWithLink(cbuuid, kHVXLinkBTKey, nullptr);
  platform::Queue::main().async([] {
    QLLog(kLinkManagerCoreLog, "enableConnectionForDefaultPairedDevice NO for currently paired device.");
    if (std::shared_ptr<HVXLinkDeliveryDelegate> delivery = HVXLinkDeliveryDelegate::sharedInstance()) {
      delivery->enableConnectionForDefaultPairedDevice(false);
    }
  });
  doesDefaultDevicePreferInfraWiFi_ = false;
  _bringUpWiFi(false);
}

// Only switching off needs work; after switching on, links arrive through managerLinkDidConnect.
// The event is moved to the transport thread, and the strong reference keeps the manager alive
// until the block has run.
void HVXLinkManager::managerDidPowerStateChange(HVXBTLinkManager&, bool poweredOn) {
  QLLog(kLinkManagerCoreLog, "%@ reported power state change: %@", std::string("HVXBTLinkManager"),
        std::string(poweredOn ? "ON" : "OFF"));
  if (poweredOn) return;
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager](bool cancelled) {
    if (!cancelled) manager->radioPoweredOffForLinkKey(kHVXLinkBTKey);
  });
}

void HVXLinkManager::managerDidPowerStateChange(::HVXRZLinkManager&, bool powered) {
  QLLog(kLinkManagerCoreLog, "%@ reported power state change: %@", std::string("HVXRZLinkManager"),
        std::string(powered ? "ON" : "OFF"));
  if (powered) return;
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager](bool cancelled) {
    if (!cancelled) manager->radioPoweredOffForLinkKey(kHVXLinkBTLEKey);
  });
}

// The link is filed and given its delegate before it is started, so that the events it raises
// reach this manager and find it in the table. The order is the same for Bluetooth LE links.
void HVXLinkManager::managerLinkDidConnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& link) {
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager, link](bool cancelled) {
    if (cancelled || !link) return;
    manager->adoptManagerLinkForLinkKey(link, kHVXLinkBTKey);
    link->start();
  });
}

void HVXLinkManager::managerLinkDidConnect(::HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>& link) {
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager, link](bool cancelled) {
    if (cancelled || !link) return;
    manager->adoptManagerLinkForLinkKey(link, kHVXLinkBTLEKey);
    link->start();
  });
}

// Nothing is removed on the calling thread. As connects take the same way through the transport
// thread, the tables are changed there in both cases.
void HVXLinkManager::managerLinkDidDisconnect(HVXBTLinkManager&, const std::shared_ptr<HVXBTLink>& link) {
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager, link](bool cancelled) {
    if (!cancelled && link) manager->dropManagerLinkForLinkKey(link, kHVXLinkBTKey);
  });
}

void HVXLinkManager::managerLinkDidDisconnect(::HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>& link) {
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager, link](bool cancelled) {
    if (!cancelled && link) manager->dropManagerLinkForLinkKey(link, kHVXLinkBTLEKey);
  });
}

void HVXLinkManager::managerDidPairedDeviceChange(HVXBTLinkManager&, bool changed) {
  if (!changed) return;
  QLLog(kLinkManagerCoreLog, "%@ reported paired device change.", std::string("HVXBTLinkManager"));
  std::shared_ptr<HVXLinkManager> manager = shared_from_this();
  HVXTransportThreadAddBlock([manager](bool cancelled) {
    if (!cancelled) manager->classicPairedDeviceChanged();
  });
}

// ---- the factory ----

std::shared_ptr<::HVXLinkManager> HVXLinkManagerRealFactory::linkManagerWithDelegate(
    std::weak_ptr<::HVXLinkDelegate> delegate) {
  // The preferences are read each time a manager is made and handed in as a plain struct, so the
  // manager can also be built from other settings.
  return HVXLinkManager::initWithDelegateSettings(std::move(delegate), HVXLinkManagerSettings::fromPreferences());
}

// Registers for the same type as installInertFactories and must run after it; in the opposite
// order the inert factory would stay in force.
void installLinkManagerFactory() {
  Instances::setFactory<::HVXLinkManagerFactory>([] { return std::make_shared<HVXLinkManagerRealFactory>(); });
}

}  // namespace hvx::links
