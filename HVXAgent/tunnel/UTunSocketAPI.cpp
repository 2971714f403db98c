// The socket API of the tunnel: clients open and close data channels to a paired device by
// options; the work runs on the transport thread, a device whose link is down keeps the request
// until it connects, and every completion is posted to the client's queue.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

// Turns option dictionaries into opened, closed, suspended or resumed data channels on the device
// record they name. An open on a connected link is set up at once; otherwise it is stored in the
// record as a block, which ends when the link connects, when it is cancelled by ID or when the
// record is dropped. Flow and client IDs name these blocks, so a close or a client clean-up can
// cancel an open that has not yet happened. The functions ending in Now assert that they run on
// the transport thread, because they change records and flows without a lock of their own.
constexpr hvx::LogHandle kUTunSocketAPILog = OSLogHandleForTransportCategory("UTunSocketAPI");
// Given to a waiting open that is cancelled by ID: by a close of its flow, by a newer open of the
// same flow or by the clean-up of its client.
constexpr int64_t kUTunSocketAPICancelledByClose = 5205;
// Given to a waiting open when the cancel names no ID, as when the device's record is dropped.
constexpr int64_t kUTunSocketAPICancelledByDrop = 5204;

// A missing key and a value that is not a string both read as empty, so callers treat empty as not
// given.
std::string utunSocketAPIString(const hvx::ValueDictionary& options, std::string_view key) {
  const hvx::Value* value = options.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? *text : std::string();
}

HVXError utunSocketAPIError(int64_t code, std::string text) {
  hvx::ValueDictionary info;
  info.set(kHVXErrorDescriptionKey, hvx::Value(std::move(text)));
  return HVXError(kHVXUTunErrorDomain, code, std::move(info));
}

// The size test has to come first: std::equal takes its length from a and would read past the end
// of a shorter b. The casts keep std::tolower defined for characters with negative values.
bool utunSocketAPISameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The flow ID of the options, as the string waiting requests are cancelled by.
std::string utunSocketAPIFlowID(const hvx::ValueDictionary& options) {
  // closeSocketNow builds its cancel ID from the same three options through connectionsByIDKey.
  // The two must stay alike, or a close would no longer find the waiting open.
  return UTunController::connectionsByIDKey(*HVXGenericConnectionID::idWithAccountServiceName(
      utunSocketAPIString(options, "account"), utunSocketAPIString(options, "service"),
      utunSocketAPIString(options, HVXOpenSocketOptionStreamNameKey)));
}

}  // namespace

void UTunController::openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options,
                                                                 platform::Queue queue,
                                                                 OpenSocketCompletion completion) {
  if (!completion) return;
  if (!queue) queue = platform::Queue::main();
  // Set before the block is posted, so a cleanupSocketsForClient that follows this open sees the
  // flag and does not return early.
  clientSocketsRequested_.store(true, std::memory_order_release);
  // Copies of the blocks share this one completion. The set-up paths move it out of the holder, so
  // it must not be called through the holder afterwards.
  auto held = std::make_shared<OpenSocketCompletion>(std::move(completion));
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, options, queue, held](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->openSocketNow(options, queue, held);
  });
}

void UTunController::openSocketNow(const hvx::ValueDictionary& options, const platform::Queue& queue,
                                   const std::shared_ptr<OpenSocketCompletion>& completion) {
  platform::transportQueue().assertCurrent();
  const std::string cbuuid = utunSocketAPIString(options, HVXOpenSocketOptionCBUUIDKey);
  const std::string uniqueID = utunSocketAPIString(options, HVXOpenSocketOptionDeviceUniqueIDKey);
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  if (record) {
    if (record->controlChannel) {
      // An empty unique ID is stored as none, which closeSocketNow relies on when it compares IDs.
      record->controlChannel->setDeviceUniqueID(uniqueID.empty() ? std::nullopt : std::optional<std::string>(uniqueID));
    }
  } else {
    std::optional<UTunDefaultPairedDeviceOptions> pairedOptions;
    if (uniqueID == HVXDeviceDefaultPairedDeviceUniqueID) {
      std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
      if (pairing && pairing->isPaired()) {
        pairedOptions = defaultPairdDeviceOptions();
      } else {
        // Not paired yet: the pairing manager tells this controller when it is.
        const std::weak_ptr<UTunController> weak = weak_from_this();
        platform::Queue::main().async([weak] {
          std::shared_ptr<UTunController> controller = weak.lock();
          std::shared_ptr<HVXPairingManager> manager = HVXPairingManager::sharedInstance();
          if (!controller || !manager) return;
          // The delegate is added first and the pairing checked again after it. A pairing
          // completed between the check above and this registration would otherwise go unnoticed,
          // as its callback would have come too early for this controller.
          manager->addDelegate(std::weak_ptr<HVXPairingManagerDelegate>(controller));
          if (manager->isPaired()) controller->didUpdatePairedDevice(std::nullopt);
        });
      }
    }
    record = setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(cbuuid, uniqueID,
                                                                                          pairedOptions)
                 .get();
    if (!record) {
      const HVXError error = utunSocketAPIError(
          kHVXUTunErrorUnableToCreateDevice,
          hvx::formatLog("%@: openSocketWithOptions unable to create new device - cannot continue", cbuuid));
      queue.async([completion, error] { (*completion)(std::nullopt, 0, std::nullopt, 0, -1, error); });
      return;
    }
    // Comes before linkManagerConnected is read below, so a link that is marked connected during
    // this call takes the direct path.
    if (linkManager_) linkManager_->triggerFixedInterfaceLinksDidConnect();
  }
  if (record->linkManagerConnected) {
    setupDataConnectionWithDeviceConnectionInfoOptions(*record, options, queue, std::move(*completion));
    checkSuspendTrafficForDeviceWait(*record, false);
  } else {
    if (linkManager_) linkManager_->startLinkForDeviceUniqueIDCbuuid(uniqueID, cbuuid);
    const std::string flowID = utunSocketAPIFlowID(options);
    bool cancelledOlder = false;
    // A newer open replaces a waiting one of the same flow, whose client gets error 5205. The new
    // block is added after this cancel, so it cannot be hit by it. Whether there was an older one
    // makes no difference to what follows.
    record->cancelBlockOnLinkConnectWithIDCancelSucceeded(flowID, &cancelledOlder);
    const std::string clientID = utunSocketAPIString(options, HVXOpenSocketOptionClientIDKey);
    const std::weak_ptr<UTunController> weak = weak_from_this();
    // Called for one of three causes. With neither cancelled nor an ID, the link has connected and
    // the channel is set up. With an ID equal to the flow's or the client's, the client gets 5205.
    // With cancelled and no ID, it gets 5204. An ID that belongs to another request returns before
    // the completion is touched, so this open is not answered by mistake.
    record->addBlocksOnLinkConnect([weak, options, queue, completion, cbuuid, flowID, clientID](
                                       bool cancelled, const std::optional<std::string>& cancelID, bool* succeeded) {
      if (cancelID) {
        if (*cancelID != flowID && *cancelID != clientID) return;
        // Reports that an open was ended: closeSocketNow then queues no close, and the client
        // clean-up looks for another one.
        if (succeeded) *succeeded = true;
      }
      if (cancelled || cancelID) {
        const bool dropped = cancelled && !cancelID;
        const HVXError error =
            dropped ? utunSocketAPIError(kUTunSocketAPICancelledByDrop,
                                         hvx::formatLog("%@: openSocketWithOptions attempt canceled - possibly obliteration",
                                                        cbuuid))
                    : utunSocketAPIError(kUTunSocketAPICancelledByClose,
                                         hvx::formatLog("%@: scheduled openSocketWithOptions attempt canceled - "
                                                        "closeSocket called",
                                                        cbuuid));
        queue.async([completion, error] { (*completion)(std::nullopt, 0, std::nullopt, 0, -1, error); });
        return;
      }
      std::shared_ptr<UTunController> controller = weak.lock();
      // The record is looked up again by cbuuid instead of being captured, since a pointer kept
      // from the request could be stale by the time the link connects.
      HVXDeviceConnectionInfo* connected = controller ? controller->deviceConnectionInfoForCbuuid(cbuuid) : nullptr;
      if (!connected) return;
      controller->setupDataConnectionWithDeviceConnectionInfoOptions(*connected, options, queue,
                                                                     std::move(*completion));
      controller->checkSuspendTrafficForDeviceWait(*connected, false);
    });
  }
  // Reached by a waiting open as well as a connected one, so the link manager learns of the call
  // before the link is up.
  if (options.contains(HVXOpenSocketOptionPhoneCallKey) && linkManager_) {
    linkManager_->setIsOnPhoneCallForDeviceID(true, cbuuid);
  }
}

void UTunController::closeSocketWithOptions(const hvx::ValueDictionary& options) {
  closeSocketWithOptionsQueueCompletionHandler(options, platform::Queue(), nullptr);
}

void UTunController::closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options,
                                                                  platform::Queue queue,
                                                                  CloseSocketCompletion completion) {
  // A close without a queue answers on a global queue, while an open falls back to the main queue.
  if (completion && !queue) queue = platform::Queue::global();
  auto held = completion ? std::make_shared<CloseSocketCompletion>(std::move(completion)) : nullptr;
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, options, queue, held](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->closeSocketNow(options, queue, held);
  });
}

void UTunController::closeSocketNow(const hvx::ValueDictionary& options, const platform::Queue& queue,
                                    const std::shared_ptr<CloseSocketCompletion>& completion) {
  platform::transportQueue().assertCurrent();
  const std::string cbuuid = utunSocketAPIString(options, HVXOpenSocketOptionCBUUIDKey);
  const std::string uniqueID = utunSocketAPIString(options, HVXOpenSocketOptionDeviceUniqueIDKey);
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  const bool isDefault = cbuuid == kHVXDefaultPairedDeviceID;
  // An absent or empty unique ID is none, as the open and the device's set-up store it: a
  // session's close, which names none, is its own device's.
  const std::optional<std::string> closedID = uniqueID.empty() ? std::nullopt : std::optional<std::string>(uniqueID);
  // A device other than the default one must match the unique ID held by its control channel; two
  // absent IDs count as equal. A close that fails this test returns before a flow, a waiting open
  // or the phone call state is changed.
  if (!isDefault && (!record || !record->controlChannel || record->controlChannel->deviceUniqueID() != closedID)) {
    QLLog(kUTunSocketAPILog, "closeSocket for %@ (%@): not this device's, ignored", cbuuid, uniqueID);
    return;
  }
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(
      utunSocketAPIString(options, "account"), utunSocketAPIString(options, "service"),
      utunSocketAPIString(options, HVXOpenSocketOptionStreamNameKey));
  std::shared_ptr<HVXGenericConnection> flow = record ? connectionForID(*record, *id) : nullptr;
  // The counters are read here, on the transport thread that writes them, and posted.
  const uint64_t counters[4] = {flow ? flow->packetsSent : 0, flow ? flow->bytesSent : 0,
                                flow ? flow->packetsReceived : 0, flow ? flow->bytesReceived : 0};
  bool onlyCancelled = false;
  if (record && record->linkManagerConnected) {
    closeDataConnectionWithDeviceConnectionInfoOptions(*record, options);
    checkSuspendTrafficForDeviceWait(*record, true);
  } else if (record) {
    // With the link down an open of this flow may still be waiting, and cancelling it is enough,
    // because its channel was not set up yet. If none was waiting, a close is queued to run when
    // the link connects.
    record->cancelBlockOnLinkConnectWithIDCancelSucceeded(connectionsByIDKey(*id), &onlyCancelled);
    if (!onlyCancelled) {
      const std::weak_ptr<UTunController> weak = weak_from_this();
      // The block leaves its third argument alone, so a cancel by ID does not take a queued close
      // for a cancelled open. A cancel of either kind makes it do nothing.
      record->addBlocksOnLinkConnect([weak, options, cbuuid](bool cancelled, const std::optional<std::string>& cancelID,
                                                             bool*) {
        std::shared_ptr<UTunController> controller = cancelled || cancelID ? nullptr : weak.lock();
        HVXDeviceConnectionInfo* connected = controller ? controller->deviceConnectionInfoForCbuuid(cbuuid) : nullptr;
        if (!connected) return;
        controller->closeDataConnectionWithDeviceConnectionInfoOptions(*connected, options);
        controller->checkSuspendTrafficForDeviceWait(*connected, true);
      });
    }
  }
  // A close that only cancelled a waiting open still tells its caller, with zeros.
  if (completion) {
    // The array is copied into the block, so the figures outlive this call. Their order is packets
    // sent, bytes sent, packets received, bytes received.
    queue.async([completion, counters] { (*completion)(counters[0], counters[1], counters[2], counters[3]); });
  }
  if (onlyCancelled) return;
  if (options.contains(HVXOpenSocketOptionPhoneCallKey) && linkManager_) {
    linkManager_->setIsOnPhoneCallForDeviceID(false, cbuuid);
  }
}

void UTunController::cleanupSocketsForClient(const std::string& listenerID) {
  // Until a first open has been requested there is nothing to clean up, and the post to the
  // transport thread is saved.
  if (!clientSocketsRequested_.load(std::memory_order_acquire)) return;
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, listenerID](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->cleanupSocketsForClientNow(listenerID);
  });
}

void UTunController::cleanupSocketsForClientNow(const std::string& clientID) {
  platform::transportQueue().assertCurrent();
  if (clientID.empty()) {
    QLLog(kUTunSocketAPILog, "cleanupSocketsForClient: clientID is nil.");
    return;
  }
  // The keys are gathered first because the work below cancels blocks and removes flows, which
  // should not happen inside the table's enumeration. Each record is then looked up afresh.
  std::vector<std::string> cbuuids;
  SimpleStringToObjectTable_Enumerate(&deviceConnectionInfoTableByCbuuid_,
                                      [&cbuuids](const std::string& key, const std::shared_ptr<void>&, bool*, bool*) {
                                        cbuuids.push_back(key);
                                      });
  for (const std::string& cbuuid : cbuuids) {
    HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
    if (!record) continue;
    // Every waiting open of the client goes, not only the first.
    for (bool cancelledOne = true; cancelledOne;) {
      cancelledOne = false;
      // Two waiting opens take three passes: the first two cancel one each, and the third finds
      // none, leaves the flag false and ends the loop.
      record->cancelBlockOnLinkConnectWithIDCancelSucceeded(clientID, &cancelledOne);
    }
    // Matching flows are collected before any is removed, since a removal can change the map being
    // walked. The shared pointers keep each flow alive until the loop below is done with it.
    std::vector<std::shared_ptr<HVXGenericConnection>> flows;
    for (const auto& [key, flow] : record->connectionsByID()) {
      if (flow && utunSocketAPISameIgnoringCase(flow->clientID, clientID)) flows.push_back(flow);
    }
    for (const std::shared_ptr<HVXGenericConnection>& flow : flows) {
      const auto& id = flow->connectionID();
      const std::optional<std::string> remote =
          flow->remoteConnectionGUID.empty() ? std::nullopt : std::optional<std::string>(flow->remoteConnectionGUID);
      // The close message is built from the flow's ID and sent before the removal. A flow without
      // an ID cannot be named to the other side, so it is removed without a message.
      if (id) {
        if (auto close = createCloseChannelMessage(flow->localConnectionGUID(), remote, id->account(), id->service(),
                                                   id->name())) {
          if (record->controlChannel) record->controlChannel->sendMessage(*close);
        }
      }
      removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(flow, *record, kUTunRemoveCodeCleanupForService,
                                                                     "Cleaning up all connections for service");
    }
  }
}

// Both directions act on a change of the flow's flag, so repeating a suspend or a resume does not
// run the suspend check again. A flow is found only through a record, so a non-null flow also
// means that record can be dereferenced.
void UTunController::suspendOrResumeSocketNow(const hvx::ValueDictionary& options, bool suspend) {
  platform::transportQueue().assertCurrent();
  const std::string cbuuid = utunSocketAPIString(options, HVXOpenSocketOptionCBUUIDKey);
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(
      utunSocketAPIString(options, "account"), utunSocketAPIString(options, "service"),
      utunSocketAPIString(options, HVXOpenSocketOptionStreamNameKey));
  std::shared_ptr<HVXGenericConnection> flow = record ? connectionForID(*record, *id) : nullptr;
  if (suspend) {
    const hvx::Value* waitValue = options.find("suspendWait");
    // A missing suspendWait, or one that does not read as a boolean, counts as false.
    const bool wait = waitValue && waitValue->boolValue().value_or(false);
    if (flow && !flow->suspended) {
      flow->suspended = true;
      checkSuspendTrafficForDeviceWait(*record, wait);
    }
    return;
  }
  // A resume asks for the link even if no flow is found or the flow was not suspended; a suspend
  // has returned above without starting one.
  if (linkManager_) {
    linkManager_->startLinkForDeviceUniqueIDCbuuid(utunSocketAPIString(options, HVXOpenSocketOptionDeviceUniqueIDKey),
                                                   cbuuid);
  }
  if (flow && flow->suspended) {
    flow->suspended = false;
    checkSuspendTrafficForDeviceWait(*record, false);
  }
}

}  // namespace hvx::tunnel
