// The pairing manager's callbacks, the tear-down of the default paired device's channel
// protection, the dropping of a device's tunnel state (obliteration), the OTR relay and the
// paired-device forwards to the link manager.
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/tunnel/api/HVXUTunDeliveryEvents.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

// Brings pairing, tear-down, obliteration and OTR requests to the transport thread, where the
// device records and their control channels are read and changed. The posted blocks hold the
// controller weakly and skip their work when they are cancelled or the controller is gone. A
// pairing update installs identities in the default device's channel and sends the encrypt
// message; a tear-down takes them out, so that a later update can install new ones. Obliteration
// ends a device's flows and waiting opens together with its record. The link manager forwards
// share one helper that checks the manager before using it.
constexpr hvx::LogHandle kUTunPairingEventsLog = OSLogHandleForTransportCategory("UTun");
// The trace points around the link manager's start of a local set-up.
constexpr uint32_t kUTunTraceStartLocalSetup = 0x2B090014;
constexpr uint32_t kUTunTraceStartLocalSetupDone = 0x2B090018;

std::string utunPairingOptionsSummary(const std::optional<UTunDefaultPairedDeviceOptions>& options) {
  if (!options) return "(null)";
  return "{local identity, remote identity}";
}

}  // namespace

void UTunController::didAddPairedDevice(const std::optional<hvx::ValueDictionary>& device) {
  didUpdatePairedDevice(device);
}

// The argument is ignored and the identities are read afresh, which lets openSocketNow call this
// with nullopt once it finds the pairing done. The options are captured by value, so the transport
// block works on what was read here.
void UTunController::didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>&) {
  // The identities are read on the pairing manager's queue, the channel changed on the transport thread.
  std::optional<UTunDefaultPairedDeviceOptions> options = defaultPairdDeviceOptions();
  QLLog(kUTunPairingEventsLog, "localdevicecontroller callback [%@]", utunPairingOptionsSummary(options));
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, options](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->applyDefaultPairedDeviceOptions(options);
  });
}

// Acts once per channel, as decided by isDefaultPairedDevicePairedLocally. The first call with
// identities installs them and sends the encrypt message; a call without identities leaves an
// unpaired channel as it was; a call on a channel already paired keeps its identities and
// unregisters the controller from the pairing manager.
void UTunController::applyDefaultPairedDeviceOptions(const std::optional<UTunDefaultPairedDeviceOptions>& options) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID));
  HVXUTunControlChannel* channel = record ? record->controlChannel.get() : nullptr;
  if (!channel) return;
  if (!channel->isDefaultPairedDevicePairedLocally) {
    if (!options) return;
    // The identities go in before the flag is set and the message sent, so neither claims a
    // pairing the channel has no identities for.
    channel->setDefaultPairedDeviceIdentities(options->localIdentity, options->remoteIdentity);
    channel->isDefaultPairedDevicePairedLocally = true;
    channel->sendPriorityMessage(createEncryptControlChannelMessage(channel->isDefaultPairedDevicePairedRemotely));
    return;
  }
  QLLog(kUTunPairingEventsLog, "control channel already paired");
  const std::weak_ptr<UTunController> weak = weak_from_this();
  // The delegate is removed on the main queue, where openSocketNow also adds it, so additions and
  // removals run in the order they were posted.
  platform::Queue::main().async([weak] {
    std::shared_ptr<UTunController> controller = weak.lock();
    std::shared_ptr<HVXPairingManager> manager = HVXPairingManager::sharedInstance();
    if (controller && manager) manager->removeDelegate(controller.get());
  });
}

// Both arguments are ignored: the record looked up is the default paired device's, whichever
// device the caller names. The identities and the local flag are cleared together, because
// applyDefaultPairedDeviceOptions takes a set flag to mean already paired and would not install
// new identities.
void UTunController::tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string&, const std::optional<std::string>&) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    HVXDeviceConnectionInfo* record =
        controller->deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID));
    if (!record || !record->controlChannel) {
      QLLog(kUTunPairingEventsLog, "Couldn't find deviceConnection info");
      return;
    }
    QLLog(kUTunPairingEventsLog, "Clearing control channel");
    record->controlChannel->setDefaultPairedDeviceIdentities(nullptr, nullptr);
    record->controlChannel->isDefaultPairedDevicePairedLocally = false;
  });
}

// Must run on the transport thread. An unknown cbuuid is a no-op, so dropping the same device
// twice does nothing more. The record pointer is borrowed from the table, so the removal from the
// table has to stay the last step: the record may be gone after it.
void UTunController::dropTunnelStateForCbuuid(const std::string& cbuuid) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  if (!record) return;
  // Every flow goes (5031), the channel is emptied and closed, the interface is no longer read,
  // waiting opens end with 5204, and the record with its interface leaves the table.
  resetAllConnectionsForDevice(*record);
  if (record->controlChannel) {
    record->controlChannel->clearChannel();
    record->controlChannel->invalidate();
  }
  // -1 means that no socket is watched. The socket is taken off the transport thread before the
  // record is invalidated, and the reset to -1 prevents a second removal.
  if (record->watchedSocket != -1) {
    HVXTransportThreadRemoveSocket(record->watchedSocket);
    record->watchedSocket = -1;
  }
  // Opens queued by openSocketNow are called here with cancelled set and no ID, and post error
  // 5204 to their clients; closes queued by closeSocketNow end without action.
  record->cancelBlocksOnLinkConnect();
  record->invalidate();
  removeDeviceConnectionInfoForCbuuid(cbuuid);
}

void UTunController::obliterateConnectionInfo() {
  obliterateConnectionInfoForCbuuidCompletionBlockCompletionQueue(std::string(kHVXDefaultPairedDeviceID), nullptr,
                                                                  platform::Queue());
}

void UTunController::obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                                platform::Queue completionQueue) {
  obliterateConnectionInfoForCbuuidCompletionBlockCompletionQueue(std::string(kHVXDefaultPairedDeviceID),
                                                                  std::move(completion), std::move(completionQueue));
}

// The other obliteration calls end here. The completion gets false when there is no link manager
// and true after the work is done, even if the device had no record. It is posted only if both a
// completion and a queue were given.
void UTunController::obliterateConnectionInfoForCbuuidCompletionBlockCompletionQueue(
    const std::string& cbuuid, ObliterationCompletion completion, platform::Queue completionQueue) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, cbuuid, completion = std::move(completion),
                              completionQueue = std::move(completionQueue)](bool cancelled) mutable {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    // Checked before anything is dropped, so a failed obliteration leaves the tunnel state as it
    // was.
    if (!controller->linkManager_) {
      QLLog(kUTunPairingEventsLog, "obliterateConnectionInfo failed due to invalid linkManager");
      // The caller (a switch of the active device) still hears, and hears that it failed.
      if (completion && completionQueue) {
        completionQueue.async([completion = std::move(completion)] { completion(false); });
      }
      return;
    }
    // The default device also has its delivery switched off and the link manager's connection info
    // obliterated; another cbuuid loses just its tunnel state.
    const bool isDefault = cbuuid == kHVXDefaultPairedDeviceID;
    if (isDefault) {
      platform::Queue::main().async([] {
        if (auto delivery = HVXUTunDeliveryEvents::sharedInstance()) {
          delivery->enableConnectionForDefaultPairedDevice(false);
        }
      });
    }
    if (controller->deviceConnectionInfoForCbuuid(cbuuid)) {
      QLLog(kUTunPairingEventsLog, "obliterateConnectionInfo: clear all connections for cbuuid %@", cbuuid);
      controller->dropTunnelStateForCbuuid(cbuuid);
    }
    // Comes after the drop, so the flows and the channel are dealt with before the link manager is
    // told to obliterate its own info.
    if (isDefault) controller->linkManager_->obliterateConnectionInfo();
    if (completion && completionQueue) {
      completionQueue.async([completion = std::move(completion)] { completion(true); });
    }
  });
}

void UTunController::sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token,
                                                                           uint32_t negotiationCount,
                                                                           const hvx::Data& negotiationData) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, token, negotiationCount, negotiationData](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    HVXDeviceConnectionInfo* record =
        controller ? controller->deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID)) : nullptr;
    if (!record || !record->controlChannel) return;
    // With the link down the message is discarded rather than kept for later, and the channel is
    // told to suspend the negotiation of this token.
    if (!record->linkManagerConnected) {
      QLLog(kUTunPairingEventsLog, "Drop OTR negotiation message for %@, link is not connected.", token);
      record->controlChannel->suspendOTRNegotiation(token);
      return;
    }
    record->controlChannel->sendOTRNegotiationMessageNegotiationCountNegotiationData(
        token, negotiationCount, negotiationData);
  });
}

void UTunController::sendSuspendOTRNegotiationMessage(const std::string& token) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, token](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    HVXDeviceConnectionInfo* record =
        controller ? controller->deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID)) : nullptr;
    if (!record || !record->controlChannel) return;
    // Unlike a dropped negotiation message, a dropped suspend changes nothing on the channel.
    if (!record->linkManagerConnected) {
      QLLog(kUTunPairingEventsLog, "Drop suspend OTR negotiation message for %@, link is not connected.", token);
      return;
    }
    record->controlChannel->sendSuspendOTRNegotiationMessage(token);
  });
}

// failureLog is held as a bare pointer until the block runs, so it must point to text that
// outlives the call, such as a string literal; nullptr makes a missing link manager silent. The
// work runs on the transport thread, so whatever it needs from the caller has to be captured by
// value, as the forwards below do with cbuuid.
void UTunController::postToLinkManager(const char* failureLog, std::function<void(HVXLinkManager&)> work) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, failureLog, work = std::move(work)](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (!controller) return;
    if (!controller->linkManager_) {
      if (failureLog) QLLog(kUTunPairingEventsLog, "%s", failureLog);
      return;
    }
    work(*controller->linkManager_);
  });
}

void UTunController::addPairedDevice(const std::string& cbuuid) {
  postToLinkManager("addPairedDevice failed due to invalid linkManager",
                    [cbuuid](HVXLinkManager& manager) { manager.addPairedDevice(cbuuid); });
}

void UTunController::connectPairedDevice(const std::string& cbuuid) {
  postToLinkManager("connectPairedDevice failed due to invalid linkManager",
                    [cbuuid](HVXLinkManager& manager) { manager.connectPairedDevice(cbuuid); });
}

void UTunController::deletePairedDevice(const std::string& cbuuid) {
  postToLinkManager("deletePairedDevice failed due to invalid linkManager",
                    [cbuuid](HVXLinkManager& manager) { manager.deletePairedDevice(cbuuid); });
}

void UTunController::startLocalSetup() {
  // Without a link manager neither trace point is written, so the pair brackets a call that was
  // really made.
  postToLinkManager(nullptr, [](HVXLinkManager& manager) {
    hvx::kernelTracePoint(kUTunTraceStartLocalSetup);
    manager.startLocalSetup();
    hvx::kernelTracePoint(kUTunTraceStartLocalSetupDone);
  });
}

}  // namespace hvx::tunnel
