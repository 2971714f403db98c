// The control channel's messages as the controller acts on them: the Hello this end sends, and
// the dispatcher of received messages (docs/formats.md, "Control channel").
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "platform/device/QLDeviceSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunDispatchLog = OSLogHandleForTransportCategory("UTunControlDispatch");

}  // namespace

// Looks up the fixed key for ports 1024 and 1024. The caller gets a share in the flow, so it can
// reset the flow without losing it halfway; null means no control flow is filed.
std::shared_ptr<HVXGenericConnection> UTunController::controlChannelFlowForDeviceConnectionInfo(
    HVXDeviceConnectionInfo& record) {
  return SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
      &record.connectionsTableByLocalRemotePortKey(), kUTunControlChannelFlowKey);
}

// Describes this device in a fresh Hello: product data, pairing protocol range, the record's own
// instance identifier and the capability flags. It is built anew for each start, so a change of
// these values shows up on the next connection.
std::vector<uint8_t> UTunController::buildHelloForDeviceConnectionInfo(const HVXDeviceConnectionInfo& record) {
  UTunHello hello;
  hello.controlChannelVersion = kUTunControlChannelVersion;
  hello.productName = QLDeviceSupport::productName();
  hello.productVersion = QLDeviceSupport::productVersion();
  hello.productBuildVersion = QLDeviceSupport::productBuildVersion();
  hello.model = QLDeviceSupport::model();
  HVXPairingManager::devicePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersion(
      &hello.pairingProtocolVersion, &hello.minCompatibilityVersion, &hello.maxCompatibilityVersion);
  hello.instanceID = record.selfInstanceID();
  // Without a current device the identifier keeps its default and the rest of the Hello is still
  // sent.
  if (auto device = HVXCurrentDevice::sharedInstance()) hello.deviceUniqueID = device->deviceIdentifier();
  hello.capabilityFlags = kUTunHelloCapabilityFlags;
  hello.serviceMinCompatibilityVersion = kUTunHelloServiceMinCompatibilityVersion;
  return UTunBuildHello(hello);
}

// Picks the handler by the first byte and passes on the whole message, type byte included, so
// handlers count their offsets from the type. The device is identified by cbuuid alone.
void UTunController::receiveControlChannelMessageFromCbuuidDeviceUniqueID(
    const std::vector<uint8_t>& message, const std::string& cbuuid, const std::optional<std::string>& /*unused*/) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  if (!record) {
    QLLog(kUTunDispatchLog, "%@: control message for a device without a record", cbuuid);
    return;
  }
  QLLog(kUTunDispatchLog, "%@: control message parsing..", record->vifName);
  // The type is read from message[0] below, so at least one byte is required. Handlers that need
  // more check the length themselves, as handleEncryptControlChannel does.
  if (message.empty()) {
    QLLog(kUTunDispatchLog, "%@: control message too small", record->vifName);
    return;
  }
  const bool isDefaultPairedDevice = cbuuid == kHVXDefaultPairedDeviceID;
  switch (message[0]) {
    case UTCMType_Hello:
      handleControlChannelHello(message, *record);
      return;
    case UTCMType_EncryptControlChannel:
      handleEncryptControlChannel(message, *record);
      return;
    case UTCMType_OTRNegotiation:
    case UTCMType_SuspendOTRNegotiation:
      // The default paired device's OTR sessions are driven only over its own channel: any other
      // nearby device could otherwise suspend or feed them.
      if (!isDefaultPairedDevice || !record->controlChannel) {
        QLLog(kUTunDispatchLog, "%@: OTR control message %d from another device than the default paired one, dropped",
              record->vifName, int{message[0]});
        return;
      }
      if (message[0] == UTCMType_OTRNegotiation) {
        record->controlChannel->processOTRNegotiationMessage(message);
      } else {
        record->controlChannel->processSuspendOTRNegotiationMessage(message);
      }
      return;
    case UTCMType_CompressionRequest:
      // The result is not used here: a refused request leaves the channel open for the next
      // message.
      processCompressionRequestFromDeviceConnectionInfo(message, *record);
      return;
    case UTCMType_CompressionResponse:
      processCompressionResponseFromDeviceConnectionInfo(message, *record);
      return;
    case UTCMType_SetupChannel:
    case UTCMType_SetupEncryptedChannel:
      // Both set-up types share one handler, which can tell them apart by the type byte it still
      // receives.
      handleChannelSetupMessage(message, *record);
      return;
    case UTCMType_CloseChannel:
      handleChannelCloseMessage(message, *record);
      return;
    default:
      // An unknown type is logged and dropped without closing the channel, so a peer that sends
      // newer message types can go on talking.
      QLLog(kUTunDispatchLog, "%@: got invalid control message %d", record->vifName, int{message[0]});
      return;
  }
}

// Works in stages: decode, take over the typed fields, require a version, check the flow's
// checksum state, then publish the version and the pairing data. An early return keeps what
// earlier stages stored but skips the rest.
void UTunController::handleControlChannelHello(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  const UTunHelloReadResult read = UTunReadHello(message);
  // Checked before anything is stored, so a Hello with an undecodable field leaves the record
  // untouched.
  if (!read.undecodableField.empty()) {
    QLLog(kUTunDispatchLog, "%@: control message: hello cannot decode %s", record.vifName, read.undecodableField);
    return;
  }
  const UTunHello& hello = read.hello;
  // The typed fields apply to the record even when the Hello is then refused.
  if (hello.instanceID) record.instanceID = *hello.instanceID;
  // A field the Hello lacks keeps its earlier value in the record, so flags from a previous Hello
  // can still be in force for the checksum test below.
  if (hello.capabilityFlags) record.capabilityFlags = *hello.capabilityFlags;
  if (hello.serviceMinCompatibilityVersion) record.serviceMinCompatibilityVersion = *hello.serviceMinCompatibilityVersion;
  QLLog(kUTunDispatchLog, "ProtocolVersion: %u, min/max: %u %u", hello.pairingProtocolVersion,
        hello.minCompatibilityVersion, hello.maxCompatibilityVersion);
  // Without a version the Hello is refused: neither the version cache nor the pairing manager
  // hears of it, though the fields above have been stored.
  if (!hello.controlChannelVersion) {
    QLLog(kUTunDispatchLog, "%@: control message: hello control channel version is nil", record.vifName);
    return;
  }
  QLLog(kUTunDispatchLog, "%@: got control message: hello version %@ product %@ %@ (%@) model %@", record.vifName,
        *hello.controlChannelVersion, hello.productName.value_or(""), hello.productVersion.value_or(""),
        hello.productBuildVersion.value_or(""), hello.model.value_or(""));
  // Tests the flags in the record rather than those in the message, so a Hello without flags is
  // judged by the ones received before.
  if (record.capabilityFlags & kUTunCapabilityChecksums) {
    std::shared_ptr<HVXGenericConnection> flow = controlChannelFlowForDeviceConnectionInfo(record);
    // A failure noted on the flow starts to matter once the peer is known to support checksums.
    // The link recovery is then triggered, the flow reset and the Hello given up before its
    // version is published.
    if (flow && flow->checksumFailed) {
      QLLog(kUTunDispatchLog, "Control channel checksum failed while receiving Hello. Resetting connection %@",
            flow->description());
      if (linkManager_) linkManager_->triggerBTCorruptionRecoveryForCBUUID(record.cbuuid);
      resetTCPConnectionForDeviceConnectionInfo(*flow, record);
      return;
    }
    // From here on the channel uses checksums; it is switched on after the flow has passed the
    // test above.
    if (record.controlChannel) record.controlChannel->checksumEnabled = true;
  }
  record.controlChannelVersion = hello.controlChannelVersion;
  {
    // The record belongs to the transport thread, but controlChannelVersionForCbuuid reads the
    // cached copy from other queues, hence the lock. The extra braces release it before the
    // pairing work below.
    std::lock_guard<std::mutex> lock(controlChannelVersionCacheLock_);
    controlChannelVersionCache_[record.cbuuid] = *hello.controlChannelVersion;
  }
  // The pairing manager keeps data about the default paired device, so Hellos from other devices
  // end with the record and the cache.
  if (record.cbuuid == kHVXDefaultPairedDeviceID) {
    const std::weak_ptr<UTunController> weak = weak_from_this();
    const std::string cbuuid = record.cbuuid;
    // The update goes to the pairing manager on the main queue, with the capability flags the
    // record holds by then (read on the transport thread, which owns the record).
    platform::Queue::main().async([weak, cbuuid, hello] {
      // Second of three hops: main queue, transport thread, main queue. The Hello is captured by
      // value, because the message it came from is gone by then.
      HVXTransportThreadAddBlock([weak, cbuuid, hello](bool cancelled) {
        auto controller = weak.lock();
        if (cancelled || !controller) return;
        HVXDeviceConnectionInfo* current = controller->deviceConnectionInfoForCbuuid(cbuuid);
        // If the record has been removed meanwhile, the flags from the Hello itself are used, or 0
        // when it carried none.
        const uint64_t capabilityFlags = current ? current->capabilityFlags : hello.capabilityFlags.value_or(0);
        platform::Queue::main().async([hello, capabilityFlags] {
          auto manager = HVXPairingManager::sharedInstance();
          if (!manager) return;
          // Missing texts are passed as empty strings and a missing service version as 0, so the
          // pairing manager cannot tell absent from empty.
          manager
              ->updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
                  hello.productBuildVersion.value_or(""), hello.productVersion.value_or(""),
                  hello.productName.value_or(""), hello.pairingProtocolVersion, hello.minCompatibilityVersion,
                  hello.maxCompatibilityVersion, hello.serviceMinCompatibilityVersion.value_or(0), capabilityFlags,
                  hello.deviceUniqueID.value_or(""));
        });
      });
    });
  }
  // The peer's request to re-establish the channel counts as fulfilled once a Hello has come this
  // far. A Hello refused earlier leaves the flag set.
  if (record.controlChannel && record.controlChannel->didReceiveReestablishmentRequest) {
    record.controlChannel->didReceiveReestablishmentRequest = false;
    QLLog(kUTunDispatchLog, "%@: reset control channel didReceiveReestablishmentRequest NO", record.description());
  }
}

// Compares what both ends know about the pairing. If the sender is paired and knows that this end
// is too, encryption starts; if the sender is paired but unaware, and this end is paired locally,
// it is told so; otherwise just the sender's state is remembered.
void UTunController::handleEncryptControlChannel(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  // Byte 0 is the type and byte 1 holds the flags, so a shorter message has nothing to act on.
  if (message.size() < 2) {
    QLLog(kUTunDispatchLog, "%@: UTCMType_EncryptControlChannel missing data", record.vifName);
    return;
  }
  // A copy of the shared pointer keeps the channel alive while the flow reset below runs, whatever
  // happens to the record's member.
  const std::shared_ptr<HVXUTunControlChannel> channel = record.controlChannel;
  if (!channel) return;
  const uint8_t flags = message[1];
  const bool senderPaired = flags & kUTunEncryptFlagSenderPaired;
  const bool knowsWeArePaired = flags & kUTunEncryptFlagReceiverKnownPaired;
  QLLog(kUTunDispatchLog,
        "%@: got control message: encrypt control channel flags %d ispairedlocally %d ispairedremotely %d "
        "(isencrypting: %d ispairedlocally %d ispairedremotely %d)",
        record.vifName, int{flags}, knowsWeArePaired ? 1 : 0, senderPaired ? 1 : 0,
        channel->isDefaultPairedDeviceEncrypting ? 1 : 0, channel->isDefaultPairedDevicePairedLocally ? 1 : 0,
        channel->isDefaultPairedDevicePairedRemotely ? 1 : 0);
  // Once encryption is on, a repeated message changes nothing: the connection is not reset a
  // second time and the remembered pairing state stays.
  if (channel->isDefaultPairedDeviceEncrypting) return;
  // Overwritten in both directions, so a sender that reports itself unpaired also clears an
  // earlier true.
  channel->isDefaultPairedDevicePairedRemotely = senderPaired;
  if (senderPaired && knowsWeArePaired) {
    if (std::shared_ptr<HVXGenericConnection> flow = controlChannelFlowForDeviceConnectionInfo(record)) {
      // The old connection is reset before encryption is turned on, so that plain and encrypted
      // traffic do not share one TCP stream.
      resetTCPConnectionForDeviceConnectionInfo(*flow, record);
    }
    channel->encryptControlChannelForDefaultPairedDevice();
  } else if (senderPaired && channel->isDefaultPairedDevicePairedLocally) {
    // Encryption is not started yet on this path. It starts when the sender answers with both
    // flags set, which leads to the branch above.
    channel->sendPriorityMessage(createEncryptControlChannelMessage(true));
  }
}

}  // namespace hvx::tunnel
