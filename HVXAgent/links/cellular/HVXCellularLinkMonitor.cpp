/*
 * Caches what the telephony service reports about the cellular link (data interface name, radio
 * technology, MTU) and passes requests about packet filters, packet drops, protocol quality and
 * signal strength to that service. Creation reads the three values once and asks the main queue to
 * add an observer. Later data-status notifications arrive through it, hop to the transport thread,
 * refresh the cache and tell the delegates when the radio technology changed. One mutex guards the
 * cached values, the current filter and the delegate list, and telephony calls are made without
 * holding it. Without a telephony connection the requests log and give up.
 */
#include "HVXAgent/links/cellular/HVXCellularLinkMonitor.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/telephony/TelephonyNames.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kCellularMonitorLog = OSLogHandleForTransportCategory("GL");
using platform::TelephonyCellularOperation;

// Compares without regard to case. The sizes are checked first because strncasecmp over the
// constant's length alone would also accept a longer text that merely starts with it. An absent
// text matches nothing.
bool cellularSameText(const std::optional<std::string>& text, std::string_view constant) {
  return text && text->size() == constant.size() && strncasecmp(text->data(), constant.data(), constant.size()) == 0;
}

std::string cellularKey(std::string_view key) { return std::string(key); }

// Copies the raw address in network order: 16 bytes for AF_INET6, 4 bytes otherwise. Any other
// family is read as sockaddr_in, so callers must pass an IPv4 or IPv6 address.
hvx::Data cellularAddressBytes(const sockaddr* address) {
  if (address->sa_family == AF_INET6) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return hvx::Data(bytes, bytes + 16);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  return hvx::Data(bytes, bytes + 4);
}

// The port as stored in the socket address (network byte order).
uint16_t cellularStoredPort(const sockaddr* address) {
  // No ntohs here, so on a little-endian host port 443 (bytes 01 BB) comes back as 47873. Callers
  // hand this number on unchanged; swapping it again would name a different port.
  if (address->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
  return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
}

// A missing key and a value that holds no integer give the same empty result, so callers cannot
// tell the two apart.
std::optional<int64_t> cellularInteger(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->int64Value() : std::nullopt;
}

void cellularMissing(std::string_view key) {
  QLWarn(kCellularMonitorLog, "Warning, missing %@ to add to %s", std::string(key), "newPayloadDictionary");
}

// One drop dictionary; none when the offset does not fit its 8-bit field (it would wrap and
// point the service at another part of the packet).
std::optional<hvx::ValueDictionary> cellularDropDictionary(const hvx::ValueDictionary& payload, int64_t family,
                                                           int64_t headerSize, const sockaddr* local,
                                                           const sockaddr* remote) {
  // Only the offset is mandatory. A missing payload type, transaction ID, timestamp or drop
  // operation is logged, and the entry is still returned without that key.
  hvx::ValueDictionary drop;
  drop.set(cellularKey(platform::kTelephonyQoSFamilyKey), hvx::Value(family));
  drop.set(cellularKey(platform::kTelephonyQoSSourcePortKey), hvx::Value(int64_t{cellularStoredPort(local)}));
  drop.set(cellularKey(platform::kTelephonyQoSDestinationPortKey), hvx::Value(int64_t{cellularStoredPort(remote)}));
  // The service counts from the start of the packet, the payload's own offset from behind the
  // headers, so the header size is added. With 28 header bytes an offset of 12 becomes 40; with 52
  // an offset of 76 becomes 128, above the int8_t limit of 127, and the entry is refused. An
  // absent offset and an oversized one log the same warning.
  std::optional<int64_t> offset = cellularInteger(payload, HVXDataChannelQualityOfServiceOffsetBytesKey);
  const int64_t offsetBytes = offset ? headerSize + *offset : 0;
  if (!offset || offsetBytes > std::numeric_limits<int8_t>::max() || offsetBytes < std::numeric_limits<int8_t>::min()) {
    cellularMissing(platform::kTelephonyQoSOffsetBytesKey);
    return std::nullopt;
  }
  drop.set(cellularKey(platform::kTelephonyQoSOffsetBytesKey), hvx::Value(offsetBytes));
  if (const hvx::Value* type = payload.find(HVXDataChannelQualityOfServicePayloadTypeKey)) {
    drop.set(cellularKey(platform::kTelephonyQoSPayloadTypeKey), *type);
  } else {
    cellularMissing(platform::kTelephonyQoSPayloadTypeKey);
  }
  if (auto id = cellularInteger(payload, HVXDataChannelQualityOfServiceTransactionIDKey)) {
    // Keeps the low 16 bits and puts them in network order: on a little-endian host ID 1 is sent
    // as 256, and so is 65537. The ports above need no such step because the socket address
    // already stores them swapped.
    drop.set(cellularKey(platform::kTelephonyQoSTransactionIDKey),
             hvx::Value(int64_t{htons(static_cast<uint16_t>(*id))}));
  } else {
    cellularMissing(platform::kTelephonyQoSTransactionIDKey);
  }
  if (auto stamp = cellularInteger(payload, HVXDataChannelQualityOfServiceTimestampValueKey)) {
    // Keeps the low 32 bits in network order. Widening from an unsigned value means the stored
    // integer is never negative: on a little-endian host 1 becomes 16777216.
    drop.set(cellularKey(platform::kTelephonyQoSTimestampValueKey),
             hvx::Value(int64_t{htonl(static_cast<uint32_t>(*stamp))}));
  } else {
    cellularMissing(platform::kTelephonyQoSTimestampValueKey);
  }
  if (auto operation = cellularInteger(payload, HVXDataChannelQualityOfServiceDropOperationKey)) {
    drop.set(cellularKey(platform::kTelephonyQoSDropOperationKey),
             hvx::Value(int64_t{htons(static_cast<uint16_t>(*operation))}));
  } else {
    cellularMissing(platform::kTelephonyQoSDropOperationKey);
  }
  return drop;
}

}  // namespace

// Setup happens here rather than in the constructor because weak references to the monitor exist
// only once a shared_ptr owns it. A monitor is returned even without a telephony service or
// connection; its values then keep their initial state and no observer is added.
std::shared_ptr<HVXCellularLinkMonitor> HVXCellularLinkMonitor::create(
    std::shared_ptr<platform::TelephonyService> telephony) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor(new HVXCellularLinkMonitor(std::move(telephony)));
  if (monitor->telephony_) {
    monitor->connection_ = monitor->telephony_->createServerConnection(kClientIdentifier);
    QLLog(kCellularMonitorLog, "telephony connection %@.",
          std::string(monitor->connection_ ? "created" : "(null)"));
  }
  if (monitor->connection_ && monitor->telephony_->hasNotificationCenter()) {
    // The telephony service's observers are added and called on the main queue.
    std::weak_ptr<HVXCellularLinkMonitor> weak = monitor;
    // The block holds the monitor weakly, so a monitor released before the main queue gets here is
    // not revived and no observer is added for it.
    platform::Queue::main().async([weak] {
      std::shared_ptr<HVXCellularLinkMonitor> self = weak.lock();
      if (self) self->observeDataStatus();
    });
  }
  // These reads run on the caller's thread, so the cache is filled before the monitor is handed
  // out. The change result of the second one is dropped because no delegate can have been added
  // yet.
  monitor->_updateCellularDataInterface();
  monitor->_updateRadioAccessTechnology();
  monitor->_updateCellularMTU();
  return monitor;
}

// Runs on the main queue. The telephony service keeps the callback and the monitor keeps the
// service, so a strong capture would form a cycle and the destructor, which removes the observer,
// would not run. The name and info are copied into the inner block because it runs later, on the
// transport thread.
void HVXCellularLinkMonitor::observeDataStatus() {
  std::weak_ptr<HVXCellularLinkMonitor> weak = weak_from_this();
  observer_ = telephony_->addObserver(
        std::string(platform::kTelephonyDataStatusChangedNotification),
        [weak](const std::string& name, const hvx::ValueDictionary& info) {
          HVXTransportThreadAddBlock([weak, name, info](bool cancelled) {
            std::shared_ptr<HVXCellularLinkMonitor> self = weak.lock();
            if (!cancelled && self) self->_processCTServerNotificationInfo(name, info);
          });
        });
}

HVXCellularLinkMonitor::HVXCellularLinkMonitor(std::shared_ptr<platform::TelephonyService> telephony)
    : telephony_(std::move(telephony)) {}

// Removal is posted to the main queue, where the observer was added. The block owns its own copies
// of the service and the token, since the monitor no longer exists when it runs.
HVXCellularLinkMonitor::~HVXCellularLinkMonitor() {
  if (!telephony_ || !observer_) return;
  platform::Queue::main().async([telephony = telephony_, token = observer_] { telephony->removeObserver(token); });
}

// The connection is tested first because it is only ever created from a non-null telephony
// service; a set connection_ therefore guarantees that telephony_ can be used.
bool HVXCellularLinkMonitor::has(TelephonyCellularOperation operation) const {
  return connection_ && telephony_->hasCellularOperation(operation);
}

// ---- the values ----

void HVXCellularLinkMonitor::_updateCellularDataInterface() {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "failed to update cellular data interface without a telephony connection.");
    return;
  }
  // Stays empty when the operation is unavailable, and the store below then clears the cached name
  // instead of keeping an outdated one.
  std::optional<std::string> name;
  if (has(TelephonyCellularOperation::dataInterfaceName)) {
    telephony_->copyDataInterfaceName(connection_, std::string(platform::kTelephonyInternetDataService), &name);
  }
  QLLog(kCellularMonitorLog, "update cellular data interface name [%@].", name.value_or("(null)"));
  std::lock_guard lock(mutex_);
  interfaceName_ = std::move(name);
}

// Returns true only when the cached technology differs from the previous one, which is what
// decides whether delegates are called. A service error keeps the old value and returns false. An
// unavailable operation leaves the text empty, so the result is HVXRATUnknown, which can itself
// count as a change.
bool HVXCellularLinkMonitor::_updateRadioAccessTechnology() {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "failed to update radio access technology without a telephony connection.");
    return false;
  }
  // The accessor locks mutex_ itself, so it has to be called before the lock at the end of this
  // method is taken.
  const uint64_t before = radioAccessTechnology();
  std::optional<std::string> text;
  if (has(TelephonyCellularOperation::radioTechnology)) {
    platform::TelephonyError error = telephony_->copyRadioTechnology(connection_, &text);
    if (error.domain != 0) {
      QLLog(kCellularMonitorLog, "failed to get radio access technology (error: %d.%d).", error.domain, error.code);
      return false;
    }
  }
  using namespace platform;
  uint64_t rat = HVXRATUnknown;
  if (cellularSameText(text, kTelephonyTechnologyGSM) || cellularSameText(text, kTelephonyTechnologyGSMCompact)) {
    rat = HVXRATGSM;
  } else if (cellularSameText(text, kTelephonyTechnologyUTRAN)) {
    rat = HVXRATUMTS;
    // The UTRAN name alone does not tell UMTS from its faster variants, so the data indicator
    // refines it: a 3G, 3.5G or 3.75G indicator gives HVXRATHSPAPlus. Any other indicator, or no
    // data status at all, leaves HVXRATUMTS.
    std::optional<hvx::ValueDictionary> status =
        has(TelephonyCellularOperation::dataStatus) ? telephony_->copyDataStatus() : std::nullopt;
    const hvx::Value* indicator = status ? status->find(kTelephonyDataIndicatorKey) : nullptr;
    std::optional<std::string> indicatorText =
        indicator && indicator->stringValue() ? std::optional<std::string>(*indicator->stringValue()) : std::nullopt;
    if (cellularSameText(indicatorText, kTelephonyDataIndicator3G) ||
        cellularSameText(indicatorText, kTelephonyDataIndicator35G) ||
        cellularSameText(indicatorText, kTelephonyDataIndicator375G)) {
      rat = HVXRATHSPAPlus;
    }
  } else if (cellularSameText(text, kTelephonyTechnologyCDMA1x)) {
    rat = HVXRAT1x;
  } else if (cellularSameText(text, kTelephonyTechnologyCDMAEVDO) ||
             cellularSameText(text, kTelephonyTechnologyCDMAHybrid) ||
             cellularSameText(text, kTelephonyTechnologyEHRPD)) {
    rat = HVXRATCDMA2000;
  } else if (cellularSameText(text, kTelephonyTechnologyLTE)) {
    rat = HVXRATLTE;
  } else if (cellularSameText(text, kTelephonyTechnologyTDSCDMA)) {
    rat = HVXRATTDSCDMA;
  } else {
    QLLog(kCellularMonitorLog, "receive unknown RAT: %@.", text.value_or("(null)"));
  }
  std::lock_guard lock(mutex_);
  rat_ = rat;
  return rat != before;
}

void HVXCellularLinkMonitor::_updateCellularMTU() {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "failed to update cellular MTU without a telephony connection.");
    return;
  }
  if (!has(TelephonyCellularOperation::currentMTU)) return;
  uint32_t mtu = 0;
  platform::TelephonyError error = telephony_->copyCurrentMTU(connection_, &mtu);
  if (error.domain != 0) {
    QLLog(kCellularMonitorLog, "failed to get cellular MTU (error:%d.%d)", error.domain, error.code);
    return;
  }
  std::lock_guard lock(mutex_);
  // Zero counts as no reading. With 1500 cached, a reading of 0 or 1500 changes nothing, while
  // 1428 is logged as 1500->1428 and stored. Errors and an unavailable operation also keep the
  // last MTU, unlike the interface name.
  if (mtu < 1 || mtu == mtu_) return;
  QLLog(kCellularMonitorLog, "update cellular MTU (%u->%u).", static_cast<uint64_t>(mtu_), static_cast<uint64_t>(mtu));
  mtu_ = mtu;
}

// Returns a copy made under the lock, because the transport thread may replace the string at any
// time.
std::optional<std::string> HVXCellularLinkMonitor::cellularDataInterfaceName() const {
  std::lock_guard lock(mutex_);
  return interfaceName_;
}

uint64_t HVXCellularLinkMonitor::radioAccessTechnology() const {
  std::lock_guard lock(mutex_);
  return rat_;
}

uint32_t HVXCellularLinkMonitor::cellularMTU() const {
  std::lock_guard lock(mutex_);
  return mtu_;
}

// The filter last handed to the service, kept even if the service answered with an error; empty
// again once removePacketNotificationFilter has run.
std::optional<hvx::ValueDictionary> HVXCellularLinkMonitor::notificationRegInfo() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

// ---- notifications and delegates ----

void HVXCellularLinkMonitor::_processCTServerNotificationInfo(const std::string& name,
                                                              const hvx::ValueDictionary& info) {
  QLLog(kCellularMonitorLog, "receive notification %@ info %@.", name, hvx::Value(info).description());
  if (name != platform::kTelephonyDataStatusChangedNotification) return;
  // Absent fields count as 0, so a notification without the attached or active flag is ignored
  // below. The context ID is only logged.
  const int64_t attached = cellularInteger(info, platform::kTelephonyDataAttachedKey).value_or(0);
  const int64_t active = cellularInteger(info, platform::kTelephonyDataActiveKey).value_or(0);
  const int64_t context = cellularInteger(info, platform::kTelephonyDataContextIDKey).value_or(0);
  const hvx::Value* indicator = info.find(platform::kTelephonyDataIndicatorKey);
  std::optional<std::string> indicatorText =
      indicator && indicator->stringValue() ? std::optional<std::string>(*indicator->stringValue()) : std::nullopt;
  if (attached == 0 || active == 0) return;
  // The cache keeps its last values while data is unusable. A missing indicator does not count as
  // "none" and lets the update go on.
  if (indicatorText && *indicatorText == platform::kTelephonyDataIndicatorNone) return;
  QLLog(kCellularMonitorLog, "data status changed (contextID:%d, indicator:%@, usable:%@).", context,
        indicatorText.value_or("(null)"), std::string("YES"));
  _updateCellularDataInterface();
  if (_updateRadioAccessTechnology()) {
    // Works on a snapshot so that no lock is held during the callbacks and a delegate may call the
    // monitor's accessors. At this point the interface name and technology are already new, but
    // the MTU is refreshed only afterwards.
    for (const auto& delegate : delegateSnapshot()) delegate->cellularRATDidChange();
  }
  _updateCellularMTU();
}

// The strong references keep each delegate alive until the caller has finished with the list.
// Expired entries are skipped here and erased only when a delegate is added or removed.
std::vector<std::shared_ptr<HVXCellularLinkDelegate>> HVXCellularLinkMonitor::delegateSnapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<HVXCellularLinkDelegate>> live;
  for (const auto& held : delegates_) {
    if (auto delegate = held.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

size_t HVXCellularLinkMonitor::delegateCount() const { return delegateSnapshot().size(); }

// Takes effect later, on the transport thread. The delegate is held weakly throughout, so one that
// is destroyed before the block runs is simply not added.
void HVXCellularLinkMonitor::addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) {
  if (!delegate) return;
  std::weak_ptr<HVXCellularLinkMonitor> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, held = std::weak_ptr<HVXCellularLinkDelegate>(delegate)](bool cancelled) {
    std::shared_ptr<HVXCellularLinkMonitor> self = weak.lock();
    std::shared_ptr<HVXCellularLinkDelegate> added = held.lock();
    if (cancelled || !self || !added) return;
    std::lock_guard lock(self->mutex_);
    std::erase_if(self->delegates_, [](const auto& entry) { return entry.expired(); });
    // Adding the same delegate twice leaves one entry, so it gets one callback per change.
    if (std::any_of(self->delegates_.begin(), self->delegates_.end(),
                    [&](const auto& entry) { return entry.lock() == added; })) {
      return;
    }
    QLLog(kCellularMonitorLog, "add cellularLinkDelegate %p.", static_cast<const void*>(added.get()));
    self->delegates_.push_back(added);
  });
}

void HVXCellularLinkMonitor::removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) {
  if (!delegate) return;
  std::weak_ptr<HVXCellularLinkMonitor> weak = weak_from_this();
  // Only the address is kept, for comparison and logging, so a pending removal does not prolong
  // the delegate's life. If the delegate is gone by then, its entry is erased as expired. A
  // notification handled before the block runs can still reach the delegate.
  const void* target = delegate.get();
  HVXTransportThreadAddBlock([weak, target](bool cancelled) {
    std::shared_ptr<HVXCellularLinkMonitor> self = weak.lock();
    if (cancelled || !self) return;
    QLLog(kCellularMonitorLog, "remove cellularLinkDelegate %p.", target);
    std::lock_guard lock(self->mutex_);
    std::erase_if(self->delegates_, [&](const auto& entry) {
      auto live = entry.lock();
      return !live || live.get() == target;
    });
  });
}

// ---- the telephony requests of the global link ----

bool HVXCellularLinkMonitor::setPacketNotificationFilterRemoteUniqueTag(const sockaddr* local, const sockaddr* remote,
                                                                        uint32_t uniqueTag) {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "cannot set packet notification filter without a telephony connection.");
    return false;
  }
  if (!local || !remote || local->sa_family != remote->sa_family) {
    QLLog(kCellularMonitorLog, "failed to set packet notification filter due to address family mismatch.");
    return false;
  }
  // The monitor remembers one filter, so the previous one is withdrawn before a new one is built.
  // It stays withdrawn even if a later step fails.
  removePacketNotificationFilter();
  const bool v6 = local->sa_family == AF_INET6;
  // The two families encode the stored port differently: IPv6 as unsigned, IPv4 as a signed 16-bit
  // number. On a little-endian host port 443 is stored as 47873, which goes out as 47873 for IPv6
  // and as -17663 for IPv4.
  auto port = [v6](const sockaddr* address) {
    const uint16_t stored = cellularStoredPort(address);
    return hvx::Value(v6 ? int64_t{stored} : int64_t{static_cast<int16_t>(stored)});
  };
  hvx::ValueDictionary entry;
  // Network order first, then read as signed 32 bits: on a little-endian host tag 1 becomes
  // 16777216 and tag 128 becomes -2147483648.
  entry.set(cellularKey(platform::kTelephonyQoSUniqueTagKey),
            hvx::Value(int64_t{static_cast<int32_t>(htonl(uniqueTag))}));
  // The filter describes incoming packets, so the local address is the destination and the remote
  // one the source. The drop dictionaries describe outgoing packets and use the opposite
  // assignment.
  entry.set(cellularKey(platform::kTelephonyQoSDestinationPortKey), port(local));
  entry.set(cellularKey(platform::kTelephonyQoSDestinationIPKey), hvx::Value(cellularAddressBytes(local)));
  entry.set(cellularKey(platform::kTelephonyQoSSourcePortKey), port(remote));
  entry.set(cellularKey(platform::kTelephonyQoSSourceIPKey), hvx::Value(cellularAddressBytes(remote)));
  hvx::ValueDictionary filter;
  filter.set(cellularKey(v6 ? platform::kTelephonyQoSIPv6FamilyKey : platform::kTelephonyQoSIPv4FamilyKey),
             hvx::Value(std::move(entry)));
  if (!has(TelephonyCellularOperation::packetNotificationFilter)) {
    QLLog(kCellularMonitorLog, "failed to set packet notification filter: %s is missing.",
          "packet-notification-filter");
    return false;
  }
  platform::TelephonyError error = telephony_->setPacketNotificationFilter(connection_, filter, true);
  {
    // Stored before the error is examined, so a later removal hands the service this same
    // dictionary with the flag set to false.
    std::lock_guard lock(mutex_);
    filter_ = filter;
  }
  if (error.domain != 0) {
    QLLog(kCellularMonitorLog, "failed to set packet notification filter (error: %d.%d).", error.domain, error.code);
    return false;
  }
  // A failed registration is only logged; the method still returns true because the filter itself
  // is set.
  if (has(TelephonyCellularOperation::notificationRegistration)) {
    platform::TelephonyError reg = telephony_->registerForNotification(
        connection_, std::string(platform::kTelephonyDataStatusChangedNotification));
    QLLog(kCellularMonitorLog, "register data-status notification (error: %d.%d).", reg.domain, reg.code);
  }
  QLLog(kCellularMonitorLog, "set packet notification filter for %@.", hvx::Value(filter).description());
  return true;
}

void HVXCellularLinkMonitor::removePacketNotificationFilter() {
  std::optional<hvx::ValueDictionary> filter;
  {
    std::lock_guard lock(mutex_);
    // Taking the filter out under the lock means that of two concurrent calls only one withdraws
    // it. The reset is needed because a moved-from optional still counts as holding a value.
    filter = std::move(filter_);
    filter_.reset();
  }
  if (!connection_ || !filter) return;
  if (has(TelephonyCellularOperation::notificationRegistration)) {
    telephony_->unregisterForNotification(connection_, std::string(platform::kTelephonyDataStatusChangedNotification));
  }
  if (has(TelephonyCellularOperation::packetNotificationFilter)) {
    telephony_->setPacketNotificationFilter(connection_, *filter, false);
  }
  QLLog(kCellularMonitorLog, "removed packet notification filter for %@.", hvx::Value(*filter).description());
}

bool HVXCellularLinkMonitor::dropIPPacketsLocalAddressRemoteAddressIsRelay(
    const std::vector<hvx::ValueDictionary>& payloadArray, const sockaddr* localAddress,
    const sockaddr* remoteAddress, bool isRelay) {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "cannot drop IP packets without a telephony connection.");
    return false;
  }
  if (!has(TelephonyCellularOperation::dropIPPackets)) {
    QLLog(kCellularMonitorLog, "failed to drop IP packets: %s is missing.", "drop-ip-packets");
    return false;
  }
  if (!localAddress || !remoteAddress) {
    QLLog(kCellularMonitorLog, "failed to drop IP packets due to invalid address.");
    return false;
  }
  const bool v6 = localAddress->sa_family == AF_INET6;
  const int64_t family = v6 ? 2 : 1;
  // A relayed packet carries 4 more bytes ahead of the payload: 28 becomes 32 for IPv4 and 48
  // becomes 52 for IPv6.
  const int64_t headerSize = (v6 ? 48 : 28) + (isRelay ? 4 : 0);
  std::vector<hvx::ValueDictionary> drops;
  for (const hvx::ValueDictionary& payload : payloadArray) {
    if (auto drop = cellularDropDictionary(payload, family, headerSize, localAddress, remoteAddress)) {
      drops.push_back(std::move(*drop));
    }
  }
  // Payloads without a usable offset were skipped, and the rest are still sent. Only when none is
  // left, which includes an empty payloadArray, does the call fail, so true does not mean that
  // every payload was accepted.
  if (drops.empty()) {
    QLLog(kCellularMonitorLog, "dropIPPackets failed due to invalid payloadArray.");
    return false;
  }
  QLLog(kCellularMonitorLog, "drop IP packets for payload array of %d.", static_cast<int64_t>(drops.size()));
  platform::TelephonyError error = telephony_->dropIPPackets(connection_, drops);
  if (error.domain != 0) {
    QLLog(kCellularMonitorLog, "failed to drop IP packets (error: %d.%d).", error.domain, error.code);
    return false;
  }
  return true;
}

void HVXCellularLinkMonitor::updateProtocolQualityOfServiceLocalAddress(bool isGood, const sockaddr* localAddress) {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "cannot update protocol QoS without a telephony connection.");
    return;
  }
  if (!localAddress) {
    QLLog(kCellularMonitorLog, "updateProtocolQualityOfService failed due to invalid address.");
    return;
  }
  if (!has(TelephonyCellularOperation::protocolQualityOfService)) return;
  // Only the family of the address is passed on, with the same 1 and 2 as in the drop
  // dictionaries.
  const int64_t family = localAddress->sa_family == AF_INET6 ? 2 : 1;
  platform::TelephonyError error = telephony_->updateProtocolQualityOfService(connection_, isGood, family);
  if (error.domain != 0) {
    QLLog(kCellularMonitorLog, "failed to update protocol QoS (error: %d.%d)", error.domain, error.code);
    return;
  }
  QLLog(kCellularMonitorLog, "update procotol QoS (isGood:%@, addressFamily:%d).", std::string(isGood ? "YES" : "NO"),
        family);
}

// On failure the outputs are left untouched, so callers should initialise them. Each pointer may
// be null when that figure is not wanted.
void HVXCellularLinkMonitor::currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw,
                                                                                    int32_t* signalStrength,
                                                                                    int32_t* signalGrade) {
  if (!connection_) {
    QLLog(kCellularMonitorLog, "cannot get cellular signal strength without a telephony connection.");
    return;
  }
  platform::TelephonySignal signal = telephony_->signalStrength(connection_);
  if (signal.error.domain != 0) {
    QLLog(kCellularMonitorLog, "failed to get cellular signal strength (error:%d.%d)", signal.error.domain,
          signal.error.code);
    return;
  }
  if (signalRaw) *signalRaw = static_cast<int32_t>(signal.raw);
  if (signalStrength) *signalStrength = static_cast<int32_t>(signal.strength);
  if (signalGrade) *signalGrade = static_cast<int32_t>(signal.grade);
  QLLog(kCellularMonitorLog, "current cellular signal strength  [Raw: %d Strength: %d  Grade: %d]", signal.raw,
        signal.strength, signal.grade);
}

// Only registers how to build the monitor; the telephony connection and the first reads happen
// when the factory is run.
void installCellularLinkMonitorFactory() {
  hvx::Instances::setFactory<::HVXCellularLinkMonitor>(
      [] { return HVXCellularLinkMonitor::create(platform::TelephonyService::sharedInstance()); });
}

}  // namespace hvx::links
