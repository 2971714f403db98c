#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/HVXPortMap.h"
#include "HVXAgent/tunnel/SimpleObjectTables.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/vif/VirtualInterface.h"
#include "platform/vif/VirtualInterfaceChannel.h"

class HVXGenericConnection;
class HVXUTunControlChannel;

// Packets read in one batch from the interface and waiting to be sent; entries nextPacket up to
// numPackets - 1 are pending. The payloads are the interface's read buffers (valid until it reads
// again); the list owns neither flows nor payloads.
struct HVXDCI_OutgoingPacketList {
  static constexpr uint32_t kCapacity = 64;
  std::array<std::weak_ptr<HVXGenericConnection>, kCapacity> genericConnection;
  std::array<const sockaddr_in6*, kCapacity> sources{};
  std::array<const sockaddr_in6*, kCapacity> destinations{};
  std::array<uint8_t, kCapacity> upperProtocols{};
  std::array<const uint8_t*, kCapacity> bytes{};
  std::array<uint64_t, kCapacity> bytesLengths{};
  uint32_t numPackets = 0;
  uint32_t nextPacket = 0;
};

// How a record reads its interface, chosen once at setup.
enum class HVXDeviceReadPath { none, kernelChannel, readMultiple, singlePacket };

// A link-connect callback: (cancelled, cancel ID or none, where to report that it was the one
// cancelled, or none). It does its work only when called with cancelled false and no ID.
using HVXLinkConnectBlock =
    std::function<void(bool cancelled, const std::optional<std::string>& cancelID, bool* cancelSucceeded)>;

// The tunnel's record of one paired device: its interface, addresses, flows, compression IDs,
// ports, control channel and waiting packets. The transport thread's alone. Made with init(); the
// controller's setup fills the interface, address and channel fields.
class HVXDeviceConnectionInfo {
 public:
  using UUIDBytes = std::array<uint8_t, 16>;

  static std::shared_ptr<HVXDeviceConnectionInfo> init();
  HVXDeviceConnectionInfo();
  ~HVXDeviceConnectionInfo();
  HVXDeviceConnectionInfo(const HVXDeviceConnectionInfo&) = delete;
  HVXDeviceConnectionInfo& operator=(const HVXDeviceConnectionInfo&) = delete;

  // The lowest free compression ID (marked used, logged), 65535 when 0..65534 are all taken.
  uint16_t nextAvailableLocalCID();
  // ID 0 stays reserved ("Attempt to clear reserved CID 0, skip.").
  void clearLocalCID(uint16_t cid);
  bool localCIDIsUsed(uint16_t cid) const { return HVXBitmapTestBit(localCIDSet_.data(), cid) != 0; }

  void addBlocksOnLinkConnect(HVXLinkConnectBlock block);
  void performBlocksOnLinkConnect();
  void cancelBlocksOnLinkConnect();
  void cancelBlockOnLinkConnectWithIDCancelSucceeded(const std::optional<std::string>& cancelID,
                                                     bool* cancelSucceeded);
  size_t blocksOnLinkConnectCount() const { return blocksOnLinkConnect_.size(); }

  // Destroys the channel, invalidates and drops the interface, closes utunSocket. Flows,
  // tables and the control channel stay.
  void invalidate();
  std::string description() const;

  // ---- fields ----
  std::string cbuuid;
  std::string deviceUniqueID;
  HVXSockAddrWrapper remoteSA;
  std::map<std::string, std::shared_ptr<HVXGenericConnection>>& connectionsByID() { return connectionsByID_; }
  std::shared_ptr<HVXUTunControlChannel> controlChannel;
  std::optional<std::vector<uint8_t>> controlChannelCachedSYN;
  std::optional<std::string> controlChannelVersion;
  std::set<std::string>& highPriorityConnectionSendingSet() { return highPriorityConnectionSendingSet_; }
  bool suspendTraffic = false;
  double suspendTrafficCheckTime = 0;
  bool linkManagerConnected = false;
  double linkManagerDisconnectTime = 0;
  std::shared_ptr<platform::VirtualInterface> vifRef;
  std::string vifName;
  HVXSockAddrWrapper localSA;
  HVXPortMap& portMap() { return portMap_; }
  SimpleUInt32ToObjectTable& connectionsTableByLocalRemotePortKey() { return connectionsTable_; }
  SimpleUInt32ToObjectTable& outgoingEncryptionTableBySSRC() { return outgoingEncryptionTable_; }
  SimpleUInt32ToObjectTable& incomingEncryptionTableBySSRC() { return incomingEncryptionTable_; }
  int utunSocket = -1;
  // The descriptor the transport thread watches for this record (the channel's or utunSocket),
  // -1 when none; invalidate stops the watch before anything closes.
  int watchedSocket = -1;
  // The watched descriptor's read events are paused (the link is full or gone).
  bool readingSuspended = false;
  // The interface's availability as last set: 0 available, 1 not.
  int interfaceAvailability = 0;
  HVXDeviceReadPath readPath = HVXDeviceReadPath::none;
  UUIDBytes utunNexusUUID{};
  std::shared_ptr<platform::VirtualInterfaceChannel> utunChannel;
  uint32_t utunChannelMaxSlotSize = 0;
  platform::VirtualInterfaceChannelRing* utunChannelTxRing = nullptr;
  platform::VirtualInterfaceChannelRing* utunChannelRxRing = nullptr;
  uint32_t utunChannelRxCount = 0;
  uint32_t utunChannelRxRingSize = 0;
  HVXDCI_OutgoingPacketList urgentPackets;
  HVXDCI_OutgoingPacketList regularPackets;
  const UUIDBytes& selfInstanceID() const { return selfInstanceID_; }
  UUIDBytes instanceID{};
  uint64_t capabilityFlags = 0;
  uint16_t serviceMinCompatibilityVersion = 0;

  // Port key of a flow: local port in the upper 16 bits, remote port in the lower 16.
  static constexpr uint32_t portKey(uint16_t localPort, uint16_t remotePort) {
    return (static_cast<uint32_t>(localPort) << 16) | remotePort;
  }

 private:
  void destroyChannel();

  std::map<std::string, std::shared_ptr<HVXGenericConnection>> connectionsByID_;
  std::set<std::string> highPriorityConnectionSendingSet_;
  std::array<uint32_t, kHVXBitmapWords> localCIDSet_{};
  HVXPortMap portMap_{};
  SimpleUInt32ToObjectTable connectionsTable_;
  SimpleUInt32ToObjectTable outgoingEncryptionTable_;
  SimpleUInt32ToObjectTable incomingEncryptionTable_;
  std::vector<HVXLinkConnectBlock> blocksOnLinkConnect_;
  UUIDBytes selfInstanceID_{};
};
