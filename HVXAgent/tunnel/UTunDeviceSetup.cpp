#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/VirtualInterfaceChannel.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunSetupLog = OSLogHandleForTransportCategory("UTun");
constexpr uint32_t kUTunInterfaceMTU = 1380;
// The kernel numbers the interfaces it makes from this template.
constexpr const char* kUTunInterfaceNameTemplate = "utun%d";
// A slot must hold a whole packet of the interface.
constexpr uint32_t kUTunMinChannelSlotBytes = 1501;

// fe80:0:0:0 followed by a random 64-bit interface identifier.
in6_addr randomLinkLocalAddress() {
  in6_addr address{};
  address.s6_addr[0] = 0xfe;
  address.s6_addr[1] = 0x80;
  const uint64_t identifier = platform::Random::next();
  for (int i = 0; i < 8; ++i) address.s6_addr[8 + i] = static_cast<uint8_t>(identifier >> (56 - 8 * i));
  return address;
}

std::string addressText(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

const char* errorName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : "unknown";
}

}  // namespace

bool UTunController::interfaceIsPacketPipe(platform::VirtualInterface& vif) {
  if (vif.kind() != platform::VirtualInterfaceKind::packetPipe) return false;
  if (!pipeDevicesRefused_) {
    pipeDevicesRefused_ = true;
    QLWarn(kUTunSetupLog,
           "Paired devices get no tunnel interface: this daemon's interfaces are packet pipes, whose flows have no "
           "IP stack");
  }
  return true;
}

std::shared_ptr<HVXDeviceConnectionInfo>
UTunController::setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
    const std::string& cbuuid, const std::string& deviceUniqueID,
    const std::optional<UTunDefaultPairedDeviceOptions>& defaultPairedDeviceOptions) {
  // Once the daemon is on packet pipes, no later device is tried either.
  if (pipeDevicesRefused_) return nullptr;

  // 1. The record.
  std::shared_ptr<HVXDeviceConnectionInfo> record = HVXDeviceConnectionInfo::init();
  record->cbuuid = cbuuid;
  record->deviceUniqueID = deviceUniqueID;
  record->linkManagerConnected = linkManager_ && linkManager_->isConnectedToDeviceID(cbuuid);

  // 2, 3. The interface.
  std::string error;
  std::shared_ptr<platform::VirtualInterface> vif;
  if (dependencies_.faults->setup == UTunSetupFault::createInterface) {
    error = "injected failure";
  } else if (dependencies_.interfaces) {
    vif = dependencies_.interfaces->create(kUTunInterfaceNameTemplate, &error);
  } else {
    error = "no interface factory";
  }
  if (!vif) {
    QLWarn(kUTunSetupLog, "%@: could not create a tunnel interface: %@", cbuuid, error);
    return nullptr;
  }
  if (interfaceIsPacketPipe(*vif)) {
    vif->invalidate();
    return nullptr;
  }
  record->vifName = vif->name();
  record->vifRef = vif;

  // 4. The local address and its scoped text.
  const in6_addr local = randomLinkLocalAddress();
  const std::string localText = addressText(local) + "%" + record->vifName;

  // 5. The interface's socket. A failure drops the record, whose teardown removes the interface.
  errno = 0;
  const int duplicate =
      dependencies_.faults->setup == UTunSetupFault::duplicateSocket ? (errno = EMFILE, -1) : vif->duplicateSocket();
  if (duplicate < 0) {
    const int code = errno;
    QLWarn(kUTunSetupLog, "%@: could not duplicate the interface's socket: errno=%d (%s)", record->vifName, code,
           errorName(code));
    return nullptr;
  }
  record->utunSocket = duplicate;

  // 6. Automatic reading: these interfaces read only once asked to, and are never asked to.
  // 7. The read path.
  chooseReadPath(*record);

  // 8-10. Configuration: each result is logged, none stops the setup.
  if (const int result = vif->setMTU(kUTunInterfaceMTU)) {
    QLWarn(kUTunSetupLog, "%@: set MTU %u failed: %d (%s)", record->vifName, kUTunInterfaceMTU, result,
           errorName(result));
  }
  // Prefix 64, so that the kernel routes the remote address of the same prefix to the interface.
  if (const int result = vif->addAddress({local, 64})) {
    QLWarn(kUTunSetupLog, "%@: add address %@ failed: %d (%s)", record->vifName, localText, result,
           errorName(result));
  }
  if (const int result = vif->setUp(true)) {
    QLWarn(kUTunSetupLog, "%@: bringing the interface up failed: %d (%s)", record->vifName, result,
           errorName(result));
  }
  vif->setNeverRanked();
  vif->updateAdHocService();

  // 11. The local socket address with its scope.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* resolved = nullptr;
  const int lookup = dependencies_.faults->setup == UTunSetupFault::resolveAddress
                         ? EAI_NONAME
                         : ::getaddrinfo(localText.c_str(), nullptr, &hints, &resolved);
  if (lookup != 0 || !resolved || resolved->ai_family != AF_INET6) {
    if (resolved) ::freeaddrinfo(resolved);
    QLWarn(kUTunSetupLog, "%@: getaddrinfo failed!!", record->vifName);
    return nullptr;
  }
  sockaddr_in6 localAddress = *reinterpret_cast<const sockaddr_in6*>(resolved->ai_addr);
  ::freeaddrinfo(resolved);
  localAddress.sin6_port = 0;
  localAddress.sin6_flowinfo = 0;
  record->localSA = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&localAddress));

  // 12. The remote address: another identifier, the same scope.
  sockaddr_in6 remoteAddress{};
  remoteAddress.sin6_family = AF_INET6;
  remoteAddress.sin6_addr = randomLinkLocalAddress();
  remoteAddress.sin6_scope_id = localAddress.sin6_scope_id;
  record->remoteSA = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&remoteAddress));

  // 17 before 13: a descriptor that cannot be watched leaves no record behind.
  installReadHandler(*record);
  if (record->watchedSocket == -1) return nullptr;

  // 13. Into the table. A record it replaces goes first, with no lock held: its teardown stops
  // its watch and removes its interface.
  if (deviceConnectionInfoForCbuuid(cbuuid)) removeDeviceConnectionInfoForCbuuid(cbuuid);
  {
    std::lock_guard<std::mutex> lock(deviceConnectionInfoTableByCbuuidLock_);
    SimpleStringToObjectTable_SetObjectForKey(&deviceConnectionInfoTableByCbuuid_, cbuuid, record);
  }
  // 14. The default paired device is told by its key.
  const bool isDefaultPairedDevice = cbuuid == kHVXDefaultPairedDeviceID;
  // 15. The control channel, reporting to this controller; 16. started now or on link connect.
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  const std::optional<std::string> channelDeviceID =
      deviceUniqueID.empty() ? std::nullopt : std::optional<std::string>(deviceUniqueID);
  HVXUTunControlChannel::Dependencies channelDependencies;
  channelDependencies.hashIdentity = dependencies_.controlChannelHashIdentity;
  record->controlChannel = HVXUTunControlChannel::create(
      channelDeviceID, cbuuid,
      [weakController, cbuuid, channelDeviceID](const std::optional<std::vector<uint8_t>>& message, bool resetAll,
                                                bool decryptionFailed, bool corruptionDetected) {
        if (auto controller = weakController.lock()) {
          controller->controlChannelReceived(cbuuid, channelDeviceID, message, resetAll, decryptionFailed,
                                             corruptionDetected);
        }
      },
      channelDependencies);
  record->controlChannel->disableEncryption = settings_.controlChannelEncryptionDisabled;
  if (defaultPairedDeviceOptions) {
    record->controlChannel->setDefaultPairedDeviceIdentities(defaultPairedDeviceOptions->localIdentity,
                                                             defaultPairedDeviceOptions->remoteIdentity);
    record->controlChannel->encryptControlChannelForDefaultPairedDevice();
  }
  startControlChannelNowOrOnLinkConnect(*record);
  QLLog(kUTunSetupLog, "%@: set up %@ for %@ (%@), local %@ remote %@", record->vifName,
        isDefaultPairedDevice ? "the default paired device" : "a paired device", cbuuid, deviceUniqueID,
        record->localSA.description(), record->remoteSA.description());
  // 18. The table owns the record.
  return record;
}

void UTunController::chooseReadPath(HVXDeviceConnectionInfo& record) {
  platform::VirtualInterface& vif = *record.vifRef;
  if (settings_.vifUseChannel) {
    if (const int enable = vif.setChannelEnabled(true)) {
      QLWarn(kUTunSetupLog, "%@: enabling the channel failed: %d (%s)", record.vifName, enable, errorName(enable));
    } else {
      platform::NexusUUID uuid{};
      int error = vif.copyChannelUUID(&uuid);
      const char* failed = error ? "reading the channel's UUID" : nullptr;
      std::shared_ptr<platform::VirtualInterfaceChannel> channel;
      if (!error) {
        channel = vif.createChannel(uuid, &error);
        if (!channel) failed = "creating the channel";
      }
      // A channel whose slots cannot hold a packet, or that can receive nothing, is no channel.
      if (channel && (channel->slotBufferSize() < kUTunMinChannelSlotBytes || channel->receiveSlots() == 0)) {
        channel->destroy();
        channel.reset();
        error = EINVAL;
        failed = "creating a usable channel";
      }
      if (channel) {
        record.utunNexusUUID = uuid;
        record.utunChannel = channel;
        record.utunChannelMaxSlotSize = channel->slotBufferSize();
        record.utunChannelTxRing = channel->transmitRing();
        record.utunChannelRxRing = channel->receiveRing();
        record.utunChannelRxRingSize = channel->receiveSlots();
        record.readPath = HVXDeviceReadPath::kernelChannel;
        return;
      }
      QLWarn(kUTunSetupLog, "%@: %s failed: %d (%s); reading with a read handler until the settings are read again",
             record.vifName, failed, error, errorName(error));
      vif.setChannelEnabled(false);
      settings_.vifUseChannel = false;
    }
  }
  HVXDeviceConnectionInfo* recordPointer = &record;  // the interface goes before its record
  if (settings_.vifShouldReadMultiple) {
    vif.setMultipleIPPayloadHandler(
        [this, recordPointer](std::span<const platform::VirtualInterface::IPPayload> payloads) {
          handleMultipleIPPayload(*recordPointer, payloads);
        });
    vif.setMaxPendingPackets(settings_.vifMaxPendingPackets);
    record.readPath = HVXDeviceReadPath::readMultiple;
  } else {
    vif.setIPPayloadHandler([this, recordPointer](const platform::VirtualInterface::IPPayload& payload) {
      ++readCounts_.singlePackets;
      handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
          payload.bytes, payload.length, &payload.source, &payload.destination, payload.upperProtocol,
          *recordPointer, true, nullptr);
    });
    record.readPath = HVXDeviceReadPath::singlePacket;
  }
}

void UTunController::installReadHandler(HVXDeviceConnectionInfo& record) {
  const int fd = record.utunChannel ? record.utunChannel->fd() : record.utunSocket;
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  HVXDeviceConnectionInfo* recordPointer = &record;
  // The watch ends (in the record's invalidate) before the record goes, so the record pointer
  // is alive whenever the handler runs.
  if (!HVXTransportThreadAddSocket(
          fd,
          [weakController, recordPointer] {
            if (std::shared_ptr<UTunController> controller = weakController.lock()) {
              controller->handleReadable(*recordPointer);
            }
          },
          nullptr)) {
    QLWarn(kUTunSetupLog, "%@: the transport thread cannot watch descriptor %d", record.vifName, fd);
    return;
  }
  record.watchedSocket = fd;
}

// Each readiness of the watched descriptor: the record keeps the read path of its setup.
void UTunController::handleReadable(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  if (!record.vifRef) return;
  switch (record.readPath) {
    case HVXDeviceReadPath::kernelChannel:
      handleUtunChannelReadLimit(record, settings_.vifMaxPendingPackets);
      break;
    case HVXDeviceReadPath::readMultiple: {
      // The next batch only once the last one has left: its payloads are the interface's buffers.
      bool stopped = false;
      processOutgoingPackets(record, &stopped);
      if (!stopped) record.vifRef->readMultipleIPPayloads(settings_.vifMaxPendingPackets);
      break;
    }
    case HVXDeviceReadPath::singlePacket:
      record.vifRef->readIPPayloads();
      break;
    case HVXDeviceReadPath::none:
      break;
  }
}

}  // namespace hvx::tunnel
