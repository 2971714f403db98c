/*
 * Keeps a table of peers, keyed by device or session ID, and passes work between the daemon and
 * those peers. Outgoing messages are built on their priority's queue, one per device, and given to
 * the peer found or made for the destination; peers report back through their weak delegate, and
 * the controller forwards each report to its own delegate with the table key added. Pairing
 * changes, the OTR delay and link state act on one default peer. Three mutexes guard the peer
 * table, the topic map and the Velith candidate maps, and the Velith one comes before the table's.
 */
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::tunneldelivery {
namespace {

constexpr hvx::LogHandle kDeliveryControllerLog = OSLogHandleForTransportCategory("UTunDelivery");
constexpr std::string_view kDeliveryControllerDomain = "com.vexlo.hvx";

// Built once and kept for the life of the process, so the returned reference stays good. This is
// the table key of the default peer, and comparing an ID with it is how the rest of the code tells
// that peer from the others.
const std::string& deliveryControllerDefaultKey() {
  static const std::string key(HVXDeviceDefaultPairedDeviceUniqueID);
  return key;
}

// A missing entry and an entry that is not a string both give nullopt, so callers cannot tell them
// apart. The text is copied out and does not depend on the dictionary afterwards.
std::optional<std::string> deliveryControllerString(const hvx::ValueDictionary& entry, const char* key) {
  const hvx::Value* value = entry.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// The peer table's mutex as this thread holds it: the Velith mutex is never taken inside it.
thread_local int tDeliveryControllerPeerLockDepth = 0;

// Counts, per thread, how many times the peer table's mutex is held, so that the Velith lock can
// assert its order. The member is locked before the constructor body raises the count and released
// after the destructor body lowers it, so the count never reads zero while the mutex is held. The
// mutex is not recursive: a method that holds it must not call another that takes it, such as
// copyDevicePeerWithID.
class DeliveryControllerPeerTableLock {
 public:
  explicit DeliveryControllerPeerTableLock(std::mutex& mutex) : lock_(mutex) { ++tDeliveryControllerPeerLockDepth; }
  ~DeliveryControllerPeerTableLock() { --tDeliveryControllerPeerLockDepth; }
  DeliveryControllerPeerTableLock(const DeliveryControllerPeerTableLock&) = delete;
  DeliveryControllerPeerTableLock& operator=(const DeliveryControllerPeerTableLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

std::shared_ptr<::HVXDaemonPriorityQueueController> deliveryControllerQueues() {
  return ::HVXDaemonPriorityQueueController::sharedInstance();
}

// Uses the platform's main queue directly when there is no shared queue controller, so a
// completion still reaches its caller even when a send fails for want of that controller.
void deliveryControllerOnMain(std::function<void()> block) {
  if (auto queues = deliveryControllerQueues()) {
    queues->performBlockMainQueue(std::move(block));
  } else {
    platform::Queue::main().async(std::move(block));
  }
}

}  // namespace

// Construction is in two steps because makePeer takes weak_from_this(), which is empty until a
// shared_ptr owns the controller. Peers made inside the constructor would get no delegate and
// their reports would go nowhere.
std::shared_ptr<HVXUTunDeliveryController> HVXUTunDeliveryController::create() {
  std::shared_ptr<HVXUTunDeliveryController> controller(new HVXUTunDeliveryController());
  std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
  // Setup counts as still to come unless there is at least one paired device and none in the
  // middle of pairing. One paired and none pairing gives false; one paired and one pairing gives
  // true; no pairing manager gives true.
  const bool setupToCome =
      !pairing || !pairing->cbuuidsOfPairingDevices().empty() || pairing->cbuuidsOfPairedDevices().empty();
  std::shared_ptr<HVXUTunPeer> peer =
      controller->makePeer(kDefaultPeerIdentifier, std::nullopt, deliveryControllerDefaultKey());
  if (peer) {
    peer->setLocalSetupInProgress(setupToCome);
    if (pairing && pairing->pairedDeviceServiceMinCompatibilityVersion() >= 3) {
      peer->setSupportsCloudUrgentConnection(true);
      peer->setSupportsCloudDefaultConnection(true);
    }
    DeliveryControllerPeerTableLock lock(controller->deviceIDToPeerLock_);
    controller->deviceIDToPeer_[deliveryControllerDefaultKey()] = peer;
  }
  // The preference is stored the other way round: it names the disabling, the field the enabling.
  // It is read here once, so a later change of the preference has no effect on this controller.
  controller->enableOTR_ = !QLGetDomainBoolForKey(kDeliveryControllerDomain, "DisableOTR");
  // A device paired before the start gets OTR at once, without the delay that didAddPairedDevice
  // puts before it. otrInitialized_ becomes true even when the preference turned OTR off, which is
  // why didUpdatePairedDevice tests both flags.
  if (peer && pairing && pairing->isPaired()) {
    peer->setEnableOTR(controller->enableOTR_);
    controller->otrInitialized_ = true;
  }
  // Registration follows the peer's entry in the table and the OTR flags, so a pairing or screen
  // report that arrives right away finds them set.
  if (pairing) pairing->addDelegate(controller);
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->setActive(true);
    monitor->setWatchesScreenLightState(true);
    monitor->addListener(controller);
  }
  return controller;
}

// Peers are shared, so one may outlive the controller in somebody's copied pointer. Each is
// detached here so that it does not go on holding a delegate that is gone.
HVXUTunDeliveryController::~HVXUTunDeliveryController() {
  if (otrTimer_) otrTimer_->invalidate();
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  for (auto& [key, peer] : deviceIDToPeer_) peer->setDelegate({});
}

// Takes no lock and does not touch the table, so it may be called with the table's mutex held;
// storing the peer is up to the caller. May return null, which each caller tests before use.
std::shared_ptr<HVXUTunPeer> HVXUTunDeliveryController::makePeer(const std::string& identifier,
                                                                const std::optional<std::string>& btUUID,
                                                                const std::string& uniqueID) {
  std::shared_ptr<HVXUTunPeer> peer = HVXUTunPeer::initWithIdentifierBtUUIDUniqueID(identifier, btUUID, uniqueID);
  if (peer) peer->setDelegate(weak_from_this());
  return peer;
}

// ---- the peer table ----

std::shared_ptr<HVXUTunPeer> HVXUTunDeliveryController::copyDevicePeerWithID(const std::string& deviceID) const {
  // The returned shared_ptr keeps the peer usable after the mutex is released, even if another
  // thread takes the peer out of the table meanwhile. The caller must not hold the table's mutex.
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  auto found = deviceIDToPeer_.find(deviceID);
  return found != deviceIDToPeer_.end() ? found->second : nullptr;
}

std::shared_ptr<HVXUTunPeer> HVXUTunDeliveryController::_copyPairedDevice() const {
  return copyDevicePeerWithID(deliveryControllerDefaultKey());
}

// Searches by object identity, not by the peer's own unique ID. The result is the table key, which
// for a peer made with a session is the session ID. A peer already taken out of the table gives
// nullopt.
std::optional<std::string> HVXUTunDeliveryController::_deviceIDForPeer(const ::HVXUTunPeer* peer) const {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  for (const auto& [key, stored] : deviceIDToPeer_) {
    if (stored.get() == peer) return key;
  }
  return std::nullopt;
}

// Reads the reverse map that peerForDestination fills when a destination carries both a session ID
// and a Bluetooth ID. It shares the peer table's mutex because both maps are changed together.
std::optional<std::string> HVXUTunDeliveryController::sessionIDForBtUUID(const std::string& btUUID) const {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  auto found = btuuidToSessionID_.find(btUUID);
  return found != btuuidToSessionID_.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

// Compares the objects, so a former default peer that was removed and replaced no longer counts,
// though its unique ID is the same. Takes the table's mutex through _copyPairedDevice.
bool HVXUTunDeliveryController::isDefaultPeer(const std::shared_ptr<::HVXUTunPeer>& peer) const {
  std::shared_ptr<HVXUTunPeer> defaultPeer = _copyPairedDevice();
  return defaultPeer && peer && defaultPeer.get() == peer.get();
}

// Both arguments are ignored: the only peer this adds is the default one. The test and the
// insertion happen under one hold of the mutex, so two callers at once cannot make two default
// peers.
void HVXUTunDeliveryController::addUTunPeerWithDeviceUniqueIDBtuuid(const std::string&,
                                                                   const std::optional<std::string>&) {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  if (deviceIDToPeer_.count(deliveryControllerDefaultKey()) != 0) {
    QLLog(kDeliveryControllerLog, "addUTunPeer: a default peer exists already");
    return;
  }
  std::shared_ptr<HVXUTunPeer> peer = makePeer(kDefaultPeerIdentifier, std::nullopt, deliveryControllerDefaultKey());
  if (!peer) return;
  deviceIDToPeer_[deliveryControllerDefaultKey()] = peer;
  // Runs with the table's mutex held, so the peer must not look anything up in the table on this
  // thread before the call returns.
  peer->enableConnection();
}

// Like the add, this ignores the IDs and acts on the default peer alone; without one it does
// nothing. The order is OTR off, connection down, delegate detached, entry erased, so the peer
// still has its delegate while it disconnects.
void HVXUTunDeliveryController::removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string&,
                                                                            const std::optional<std::string>&,
                                                                            int64_t reason) {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  auto found = deviceIDToPeer_.find(deliveryControllerDefaultKey());
  if (found == deviceIDToPeer_.end()) return;
  std::shared_ptr<HVXUTunPeer> peer = found->second;
  // OTR goes off first, with the peer read here (the table's mutex is held).
  if (otrTimer_) {
    otrTimer_->invalidate();
    otrTimer_.reset();
  }
  // Done by hand here and not through _disableOTRForDefaultPairedDevice, which would look the peer
  // up and so lock the same mutex a second time on this thread.
  peer->setEnableOTR(false);
  otrInitialized_ = false;
  peer->disableConnectionForReason(reason);
  peer->setDelegate({});
  deviceIDToPeer_.erase(found);
}

// Finds a peer by the key peerForDestination used for it, the session ID. The local shared_ptr
// keeps the peer alive past the erase, because its original Bluetooth ID is still needed to clear
// the reverse entry.
void HVXUTunDeliveryController::removeUTunPeerWithSessionIDReason(const std::string& sessionID, int64_t reason) {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  auto found = deviceIDToPeer_.find(sessionID);
  if (found == deviceIDToPeer_.end()) return;
  std::shared_ptr<HVXUTunPeer> peer = found->second;
  peer->disableConnectionForReason(reason);
  peer->setDelegate({});
  deviceIDToPeer_.erase(found);
  if (const std::optional<std::string>& original = peer->originalbtUUID()) btuuidToSessionID_.erase(*original);
}

void HVXUTunDeliveryController::deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& uniqueID,
                                                             const std::string& uuid) {
  // The default peer is made without a Bluetooth ID and is not given one here, so an update for
  // it, or one without a device, is only logged.
  if (!uniqueID || *uniqueID == deliveryControllerDefaultKey()) {
    QLLog(kDeliveryControllerLog, "deviceWithUniqueID %@ updatedUUID %@: ignored", uniqueID.value_or("(null)"), uuid);
    return;
  }
  // A new peer gets its Bluetooth ID when it is made; a known one is remembered and updated only
  // after the mutex is released, so whatever setBtUUID sets off may use the table.
  std::shared_ptr<HVXUTunPeer> existing;
  {
    DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
    if (auto found = deviceIDToPeer_.find(*uniqueID); found != deviceIDToPeer_.end()) {
      existing = found->second;
    } else if (std::shared_ptr<HVXUTunPeer> peer = makePeer(kPeerIdentifier, uuid, *uniqueID)) {
      deviceIDToPeer_[*uniqueID] = peer;
    }
  }
  if (existing) existing->setBtUUID(uuid);
}

void HVXUTunDeliveryController::setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& uniqueIDToCBUUID) {
  for (const auto& [uniqueID, uuid] : uniqueIDToCBUUID) deviceWithUniqueIDUpdatedUUID(uniqueID, uuid);
}

// ---- stream IDs ----

void HVXUTunDeliveryController::setTopics(const std::set<std::string>& topics) {
  std::lock_guard<std::mutex> lock(streamIDToTopicLock_);
  // hasTopics_ tells "never set" from "set to nothing": without it a first call with an empty set
  // would equal the empty initial value and be skipped. An unchanged set returns early and saves
  // hashing every topic again.
  if (hasTopics_ && topics == knownTopics_) return;
  streamIDToTopic_.clear();
  collidingStreamIDs_.clear();
  for (const std::string& topic : topics) {
    const uint16_t streamID = hashForString(topic);
    // emplace keeps the first topic when the ID is taken already. The input is a set, so a failed
    // insertion means two different topics and never the same one twice.
    auto [entry, inserted] = streamIDToTopic_.emplace(streamID, topic);
    if (!inserted) {
      // Either topic could be meant: answering one would hand one service's messages to another.
      QLLog(kDeliveryControllerLog, "topics %@ and %@ share stream ID %u; neither is answered for it", entry->second,
            topic, static_cast<unsigned>(streamID));
      collidingStreamIDs_.insert(streamID);
    }
  }
  // Done after the loop and not at the moment of a collision. If topics a, b and c all hash to 7,
  // erasing 7 when b collides would let c go in and be answered alone; here b and c both fail to
  // insert and a's entry is removed at the end.
  for (uint16_t streamID : collidingStreamIDs_) streamIDToTopic_.erase(streamID);
  knownTopics_ = topics;
  hasTopics_ = true;
}

std::optional<std::string> HVXUTunDeliveryController::topicForStreamID(uint16_t streamID) const {
  // Gives nullopt both for an ID that no topic has and for one that several share.
  // topicSharesStreamID is the way to tell the second case.
  std::lock_guard<std::mutex> lock(streamIDToTopicLock_);
  auto found = streamIDToTopic_.find(streamID);
  return found != streamIDToTopic_.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

bool HVXUTunDeliveryController::topicSharesStreamID(const std::string& topic) const {
  // The answer goes by the hash alone, so it holds for the first topic of a colliding pair as well
  // as for the second.
  std::lock_guard<std::mutex> lock(streamIDToTopicLock_);
  return collidingStreamIDs_.count(hashForString(topic)) > 0;
}

// ---- sending ----

std::shared_ptr<HVXUTunPeer> HVXUTunDeliveryController::peerForDestination(const std::string& uri,
                                                                          const hvx::ValueDictionary& destination,
                                                                          std::optional<std::string>* deviceID) {
  *deviceID = deliveryControllerString(destination, "device-id");
  // Both IDs are optional. Only the device ID is required, and it is handed back through the out
  // parameter even when no peer can be made.
  const std::optional<std::string> btID = deliveryControllerString(destination, "bt-id");
  const std::optional<std::string> sessionID = deliveryControllerString(destination, "session-id");
  if (!*deviceID) {
    QLLog(kDeliveryControllerLog, "destination %@ has no device-id; skipped", uri);
    return nullptr;
  }
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  // A session takes the place of the device as the key. Device D with session S and Bluetooth ID B
  // is stored under S, with S as the peer's Bluetooth ID, B as its original one and a reverse
  // entry from B to S. The same device without a session is stored under D, with B as its
  // Bluetooth ID. The mutex covers search and insertion, so two queues sending to a new device
  // share one peer.
  const std::string& key = sessionID ? *sessionID : **deviceID;
  if (auto found = deviceIDToPeer_.find(key); found != deviceIDToPeer_.end()) return found->second;
  std::shared_ptr<HVXUTunPeer> peer = makePeer(kPeerIdentifier, sessionID ? sessionID : btID, **deviceID);
  if (!peer) return nullptr;
  if (sessionID) {
    peer->setOriginalbtUUID(btID);
    // Without the device's Bluetooth ID there is nothing to key the reverse entry by.
    if (btID) btuuidToSessionID_[*btID] = *sessionID;
  }
  deviceIDToPeer_[key] = peer;
  return peer;
}

// Checks the priority on the caller's thread, then builds and sends on that priority's queue, so a
// return from here says nothing about success. With no queue or no peer the completion block runs
// with the no-message code. Otherwise a copy goes into the message for each device served, so one
// call with two devices hands the block to two messages.
void HVXUTunDeliveryController::
    sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
        const std::optional<hvx::Data>& data, const std::shared_ptr<HVXDService>& service,
        const std::optional<HVXProtobuf>& protobuf, const std::optional<std::string>& resourcePath,
        const std::optional<hvx::ValueDictionary>& resourceMetadata, int64_t priority, uint32_t dataProtectionClass,
        bool nonWaking, bool requireBluetooth, const std::optional<std::string>& queueOneIdentifier,
        const std::optional<hvx::Date>& expirationDate, bool enforceRemoteTimeouts, bool expectsPeerResponse,
        bool wantsAppAck, bool compressPayload, bool compressed,
        const std::optional<std::string>& peerResponseIdentifier, const std::optional<std::string>& messageID,
        const std::string& topic, const std::string& qmtTopic, std::optional<int64_t> command,
        const std::optional<std::string>& fromID, const std::map<std::string, hvx::ValueDictionary>& uriToDeviceID,
        bool bypassCadenz, const std::optional<std::vector<std::string>>& cadenzIdentifiersOverride,
        int64_t messageType, FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock) {
  std::shared_ptr<::HVXDaemonPriorityQueueController> queues = deliveryControllerQueues();
  // The three priorities named here are the ones that have a queue in this code; another value
  // fails the message instead of being rounded to a near one.
  if (!queues || (priority != 100 && priority != 200 && priority != 300)) {
    QLLog(kDeliveryControllerLog, "sendData: no queue for priority %lld; failing the message",
          static_cast<long long>(priority));
    if (completionBlock) {
      deliveryControllerOnMain([completionBlock = std::move(completionBlock)] {
        completionBlock(kHVXUTunDeliveryNoMessageResponseCode, std::nullopt);
      });
    }
    return;
  }
  // Everything the queue's work needs, captured by value.
  auto work = [self = shared_from_this(), data, service, protobuf, resourcePath, resourceMetadata, priority,
               dataProtectionClass, nonWaking, requireBluetooth, queueOneIdentifier, expirationDate,
               enforceRemoteTimeouts, expectsPeerResponse, wantsAppAck, compressPayload, compressed,
               peerResponseIdentifier, messageID, topic, qmtTopic, command, fromID, uriToDeviceID, bypassCadenz,
               cadenzIdentifiersOverride, messageType, fallbackBlock = std::move(fallbackBlock),
               completionBlock = std::move(completionBlock)]() {
    // The same hash that setTopics files topics under, so a stream ID sent here can be turned back
    // into its topic by topicForStreamID on a side that knows the topic.
    const uint16_t streamID = hashForString(topic);
    // Holds the devices that already got the message, so two addresses of one device do not
    // deliver it twice. The map is walked in address order: with a and b both leading to device D,
    // the message goes out once, with a as its address.
    std::set<std::string> served;
    for (const auto& [uri, destination] : uriToDeviceID) {
      std::optional<std::string> deviceID;
      std::shared_ptr<HVXUTunPeer> peer = self->peerForDestination(uri, destination, &deviceID);
      if (!peer || !deviceID || served.count(*deviceID) != 0) continue;
      // Each peer needs an object of its own, because the message number, address, device ID and
      // fallback block differ from one destination to the next.
      auto message = std::make_shared<HVXLocalDeliveryMessage>();
      message->setPayload(data);
      message->setProtobuf(protobuf);
      message->setResourcePath(resourcePath);
      message->setResourceMetadata(resourceMetadata);
      message->setPriority(priority);
      message->setDataProtectionClass(dataProtectionClass);
      message->setNonWaking(nonWaking);
      message->setRequireBluetooth(requireBluetooth);
      message->setQueueOneIdentifier(queueOneIdentifier);
      // Without a date the field is left as the new message has it. With one, the value is passed
      // on as seconds since 2001, not since 1970.
      if (expirationDate) message->setExpirationDate(expirationDate->secondsSince2001);
      message->setShouldEnforceRemoteTimeout(enforceRemoteTimeouts);
      message->setExpectsPeerResponse(expectsPeerResponse);
      message->setWantsAppAck(wantsAppAck);
      message->setCompressPayload(compressPayload);
      message->setCompressed(compressed);
      message->setPeerResponseIdentifier(peerResponseIdentifier);
      message->setMessageUUID(messageID);
      message->setTopic(topic);
      message->setQmtTopic(qmtTopic);
      message->setCommand(command);
      message->setFromID(fromID);
      message->setBypassCadenz(bypassCadenz);
      message->setCadenzIdentifiersOverride(cadenzIdentifiersOverride);
      message->setMessageType(messageType);
      // Drawn anew for each peer, while the message UUID set above is the same in every copy. That
      // shared UUID is what lets cancelMessageID reach them all.
      message->setMessageID(self->_nextMessageID());
      message->setDomainHash(streamID);
      message->setToDeviceID(deviceID);
      message->setToURI(uri);
      message->setMinCompatibilityVersion(service ? service->minCompatibilityVersion() : 0);
      if (fallbackBlock) {
        // Binds this destination's address and device ID by value. The address is copied
        // explicitly because the loop variable refers into the map captured by the queue's work,
        // and the block may run after that work is gone.
        message->setFallbackBlock([fallbackBlock, uri = std::string(uri), deviceID] { fallbackBlock(uri, deviceID); });
      }
      // Copied and not moved: the loop may need the block again for the next device, and after the
      // loop for the failure case.
      if (completionBlock) message->setCompletionBlock(completionBlock);
      peer->sendMessagePriorityMessageType(message, priority, messageType);
      served.insert(*deviceID);
    }
    // From here on the outcome belongs to the messages. The failure below is for a call where not
    // one destination led to a peer, which includes an empty destination map.
    if (!served.empty()) return;
    QLLog(kDeliveryControllerLog, "sendData: no peer for the requested devices (%zu destinations); failing the message",
          uriToDeviceID.size());
    if (completionBlock) {
      deliveryControllerOnMain(
          [completionBlock] { completionBlock(kHVXUTunDeliveryNoMessageResponseCode, std::nullopt); });
    }
  };
  // The narrowing cast cannot change the value, since the priority is 100, 200 or 300 by now.
  queues->performBlockWithPriorityPriority(std::move(work), static_cast<int32_t>(priority));
}

void HVXUTunDeliveryController::cancelMessageID(const std::string& messageID) {
  if (messageID.empty()) return;
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  // Asks every peer, since one send may have put copies under the same UUID on several of them.
  // The calls run with the table's mutex held, so a peer must not look up the table from inside
  // its cancel.
  for (auto& [key, peer] : deviceIDToPeer_) peer->cancelMessageID(messageID);
}

bool HVXUTunDeliveryController::hasSpaceForMessagesWithPriorityDataProtectionClass(int64_t priority,
                                                                                   uint32_t dataProtectionClass) const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  // Answers for the default peer alone and says no when there is none, so a caller holds its
  // messages back in that case. The cloud variant below differs only in the message type it asks
  // about.
  return peer && peer->hasSpaceForMessagesWithPriorityDataProtectionClassMessageType(priority, dataProtectionClass, 4);
}

bool HVXUTunDeliveryController::hasSpaceForCloudMessagesWithPriorityDataProtectionClass(
    int64_t priority, uint32_t dataProtectionClass) const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer && peer->hasSpaceForMessagesWithPriorityDataProtectionClassMessageType(priority, dataProtectionClass, 6);
}

// ---- traffic classes, presence, statistics ----

void HVXUTunDeliveryController::setAllowedTrafficClasses(const std::set<std::string>& classes) {
  std::lock_guard<std::mutex> lock(trafficClassLock_);
  // Only the stored set itself counts as unchanged; an equal set given anew replaces it.
  if (allowedTrafficClasses_ && &classes == &*allowedTrafficClasses_) return;
  allowedTrafficClasses_ = classes;
  // Runs after the new set is stored. The table's mutex is taken here inside the traffic class
  // one, so code that holds the table's mutex must not call setAllowedTrafficClasses or
  // allowedTrafficClasses.
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->trafficClassesChanged();
}

std::optional<std::set<std::string>> HVXUTunDeliveryController::allowedTrafficClasses() const {
  // Returns a copy, so the caller may keep it while the set changes. nullopt means no set was ever
  // given, which is not the same as an empty set.
  std::lock_guard<std::mutex> lock(trafficClassLock_);
  return allowedTrafficClasses_;
}

bool HVXUTunDeliveryController::isPresent() const {
  // Asks the peer for its own connection and leaves out the link flag that peerConnectivityChanged
  // also weighs, so for a time this may say yes while the delegates were told no.
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer && peer->isConnected();
}

bool HVXUTunDeliveryController::defaultPeerIsNearby() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer && peer->isNearby();
}

hvx::ValueDictionary HVXUTunDeliveryController::syncPriorityMessageStatistics() const {
  // This and the four statistics methods after it return an empty dictionary when there is no
  // default peer, so callers need no test for null.
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer ? peer->syncPriorityMessageStatistics() : hvx::ValueDictionary{};
}
hvx::ValueDictionary HVXUTunDeliveryController::defaultPriorityMessageStatistics() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer ? peer->defaultPriorityMessageStatistics() : hvx::ValueDictionary{};
}
hvx::ValueDictionary HVXUTunDeliveryController::urgentPriorityMessageStatistics() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer ? peer->urgentPriorityMessageStatistics() : hvx::ValueDictionary{};
}
hvx::ValueDictionary HVXUTunDeliveryController::urgentCloudPriorityMessageStatistics() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer ? peer->urgentCloudPriorityMessageStatistics() : hvx::ValueDictionary{};
}
hvx::ValueDictionary HVXUTunDeliveryController::sendingMessageStatistics() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer ? peer->sendingMessageStatistics() : hvx::ValueDictionary{};
}

hvx::ValueDictionary HVXUTunDeliveryController::queuedIncomingMessageDictionary() const {
  // The delegate is asked on the main queue and kept alive by the local pointer for the length of
  // the call. No delegate and a delegate without an answer both give an empty dictionary.
  if (auto queues = deliveryControllerQueues()) queues->assertRunningOnMain();
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = delegate_.lock();
  if (!delegate) return {};
  return delegate->deliveryControllerQueuedIncomingMessageDictionary(*this).value_or(hvx::ValueDictionary{});
}

bool HVXUTunDeliveryController::isEncryptedConnectionForDeviceIDPriorityConnectionType(const std::string& deviceID,
                                                                                      int64_t priority,
                                                                                      int64_t connectionType) const {
  // Only the paired device's own session vouches for a message: a cloud connection's messages
  // come through the server, and other devices' peers hold no session with this device.
  constexpr int64_t kLocalConnectionType = 1;
  if (connectionType != kLocalConnectionType || deviceID != deliveryControllerDefaultKey()) return false;
  if (priority != 100 && priority != 200 && priority != 300) return false;
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  std::shared_ptr<::HVXUTunConnection> connection = peer ? peer->copyConnectionForPriority(priority) : nullptr;
  if (!connection) return false;
  std::shared_ptr<::HVXDaemonPriorityQueueController> queues = deliveryControllerQueues();
  // Without the shared controller there is no queue on which the state could be read, so the
  // answer is the cautious one, not encrypted.
  if (!queues) return false;
  // The connection's state belongs to its priority's queue.
  if (queues->queueForPriority(priority).isCurrent()) return connection->isEncryptedConnection();
  // Only the main queue may wait for a priority queue. If priority queues could wait for one
  // another, two of them could block each other. In return, work on a priority queue must not wait
  // synchronously for main.
  if (!platform::Queue::main().isCurrent()) {
    QLWarn(kDeliveryControllerLog, "isEncryptedConnection for priority %ld asked off its queue; answering NO",
           static_cast<long>(priority));
    return false;
  }
  bool encrypted = false;
  // Capturing the local by reference is sound because the call does not return before the block
  // has run.
  queues->performBlockSYNCHRONOUSLYWithPriorityPriority([&] { encrypted = connection->isEncryptedConnection(); },
                                                        static_cast<int32_t>(priority));
  return encrypted;
}

// ---- the daemon's settings for the default peer ----

void HVXUTunDeliveryController::setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) {
  // Held weakly, so the controller does not keep its delegate alive; each report locks the pointer
  // afresh and is dropped when the delegate is gone.
  delegate_ = std::move(delegate);
}

void HVXUTunDeliveryController::addConnectivityDelegate(
    std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) {
  // Duplicates are not looked for: a delegate added twice hears each report twice, and one removal
  // takes out both entries.
  connectivityDelegates_.push_back(std::move(delegate));
}

void HVXUTunDeliveryController::removeConnectivityDelegate(
    const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) {
  // Drops expired entries along with the one asked for, so the list does not keep growing with
  // delegates that went away without being removed.
  std::erase_if(connectivityDelegates_, [&](const auto& weak) {
    std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate> strong = weak.lock();
    return !strong || strong == delegate;
  });
}

void HVXUTunDeliveryController::admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic,
                                                                      bool allowed) {
  // The peers are copied out under the mutex and called after its release, so that a policy change
  // may lead back into the table without a deadlock.
  std::vector<std::shared_ptr<HVXUTunPeer>> peers;
  {
    DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
    for (auto& [key, peer] : deviceIDToPeer_) peers.push_back(peer);
  }
  if (!topic) {
    QLLog(kDeliveryControllerLog, "admission policy changed for every topic: nothing to pass on yet");
    return;
  }
  for (auto& peer : peers) peer->admissionPolicyChangedForTopicAllowed(*topic, allowed);
}

void HVXUTunDeliveryController::defaultPeerSetLinkPreferences(const std::string& service) {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setLinkPreferences(service);
}

void HVXUTunDeliveryController::defaultPeerSetPreferInfraWiFiServices(bool preferInfraWiFi,
                                                                      const std::vector<std::string>& services) {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setPreferInfraWiFiServices(preferInfraWiFi, services);
}

void HVXUTunDeliveryController::findDefaultPeerToForceOTRNegotiationPriorityCompletionBlock(
    const std::string& topic, int64_t priority, OTRNegotiationCompletion completion) {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  // A missing peer is reported at once, on the caller's thread, before this method returns.
  if (!peer) {
    // No token and no error would read as success.
    if (completion) completion(std::nullopt, 0, HVXError(kHVXUTunPeerErrorDomain, kHVXUTunPeerErrorNoDefaultPeer, {}));
    return;
  }
  peer->forceOTRNegotiationForTopicPriorityCompletionBlock(topic, priority, std::move(completion));
}

void HVXUTunDeliveryController::localAccountSetupCompleted() {
  // The flag must be set before the replay below, because defaultPeerConnectivityChanged tests it
  // and would otherwise defer the same connect again.
  localAccountSetupCompleted_ = true;
  if (!defaultPeerConnectedDeferred_) return;
  defaultPeerConnectedDeferred_ = false;
  defaultPeerConnectivityChanged(true);
}

// ---- the default peer's state ----

void HVXUTunDeliveryController::localSetupStarted() {
  // Clears the statistics only. Whether setup is in progress is set when the controller is
  // created, and cleared by localSetupCompleted or prepareForSwaplet.
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->clearStats();
}

void HVXUTunDeliveryController::localSetupCompleted() {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setLocalSetupInProgress(false);
}

bool HVXUTunDeliveryController::localSetupInProgress() const {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  return peer && peer->localSetupInProgress();
}

void HVXUTunDeliveryController::prepareForSwaplet() {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (!peer) return;
  // Ends any setup still marked as running and withdraws cloud support.
  // updatecloudDeliveryStateOnDefaultPeer grants the support again once the paired device's
  // version allows it.
  if (peer->localSetupInProgress()) peer->setLocalSetupInProgress(false);
  peer->setSupportsCloudUrgentConnection(false);
  peer->setSupportsCloudDefaultConnection(false);
}

void HVXUTunDeliveryController::updatecloudDeliveryStateOnDefaultPeer() {
  std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  // The same threshold of 3 as in create(). A lower version leaves the peer's flags as they are
  // and does not clear them, so this method can only switch cloud support on.
  if (!peer || !pairing || pairing->pairedDeviceServiceMinCompatibilityVersion() < 3) return;
  peer->setSupportsCloudUrgentConnection(true);
  peer->setSupportsCloudDefaultConnection(true);
}

void HVXUTunDeliveryController::setPendingCloudFlagOnDefaultPeer() {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (!peer) return;
  // Only marks both cloud connections as pending on the peer; whether they are supported is a
  // separate pair of flags, set elsewhere.
  peer->setPendingCloudUrgentEnable(true);
  peer->setPendingCloudDefaultEnable(true);
}

void HVXUTunDeliveryController::enableConnectionForDefaultPairedDevice(bool enabled) {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (!peer) {
    QLLog(kDeliveryControllerLog, "enableConnectionForDefaultPairedDevice %d: no default peer", enabled ? 1 : 0);
    return;
  }
  if (enabled) {
    peer->enableConnection();
  } else {
    peer->disableConnectionForReason(14);
  }
}

void HVXUTunDeliveryController::enableCloudConnectionForDefaultPairedDevice(bool enabled) {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (!peer) {
    QLLog(kDeliveryControllerLog, "enableCloudConnectionForDefaultPairedDevice %d: no default peer", enabled ? 1 : 0);
    return;
  }
  if (enabled) {
    peer->enableCloudConnection();
  } else {
    peer->disableCloudConnectionForReason(14);
  }
}

void HVXUTunDeliveryController::defaultPeerConnectivityChanged(bool connected) {
  // A disconnect cancels a connect that is still waiting for the account setup. Otherwise connect,
  // disconnect, setup completed would end with a connect replayed for a link that is already down.
  if (!connected) defaultPeerConnectedDeferred_ = false;
  if (connected && !localAccountSetupCompleted_) {
    // Replayed by localAccountSetupCompleted.
    defaultPeerConnectedDeferred_ = true;
    return;
  }
  const bool wasConnected = isLinkForDefaultPeerConnected_;
  // Stored before the report below, because peerConnectivityChanged combines this flag with the
  // peer's own state for the default peer.
  isLinkForDefaultPeerConnected_ = connected;
  // Done on each connect, even a repeated one, while the delegates are told only about a change:
  // two connects in a row enable the connection twice and report once. A disconnect changes the
  // flag and reports, but does not disable the peer's connection.
  if (connected) enableConnectionForDefaultPairedDevice(true);
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (peer && connected != wasConnected) peerConnectivityChanged(peer);
}

void HVXUTunDeliveryController::defaultPeerCloudConnectivityChanged(bool connected) {
  if (connected) enableCloudConnectionForDefaultPairedDevice(true);
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  // The last cloud state is kept in the peer itself, so the comparison has to come before it is
  // set, and setting it before the report, which reads it back from the peer.
  if (!peer || peer->isCloudConnected() == connected) return;
  peer->setIsCloudConnected(connected);
  peerCloudConnectivityChanged(peer);
}

void HVXUTunDeliveryController::defaultPeerNearbyChanged(bool nearby) {
  std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice();
  if (!peer || peer->isNearby() == nearby) return;
  peer->setIsNearby(nearby);
  // Forced, so that the change reaches the delegates even while the screen is dark. Only a real
  // change gets this far.
  peerNearbyStateChangedForceNotify(peer, true);
}

void HVXUTunDeliveryController::defaultPeerAwakeStateChanged(bool awake) {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setIsPeerAwake(awake);
}

void HVXUTunDeliveryController::defaultPeerUnpairStart() {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->unpairStart();
}

void HVXUTunDeliveryController::defaultPeerDropDisallowedMessages() {
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->dropDisallowedMessages();
}

// Holds strong pointers for the length of a report, so a delegate cannot go away halfway and may
// remove itself from its own callback without upsetting the loop. The list has no mutex, so
// adding, removing and reporting must not run at the same time.
std::vector<std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>>
HVXUTunDeliveryController::connectivitySnapshot() {
  std::vector<std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>> snapshot;
  for (const auto& weak : connectivityDelegates_) {
    if (auto strong = weak.lock()) snapshot.push_back(std::move(strong));
  }
  return snapshot;
}

void HVXUTunDeliveryController::peerNearbyStateChangedForceNotify(const std::shared_ptr<::HVXUTunPeer>& peer,
                                                                  bool forceNotify) {
  // The delegate interface passes the general peer type, while the unique ID and the state are
  // read through this namespace's own class. A peer of another kind is ignored.
  auto concrete = std::dynamic_pointer_cast<HVXUTunPeer>(peer);
  if (!concrete) return;
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  const bool screenLit = monitor && monitor->isScreenLit();
  // An unforced report is dropped while the screen is dark, and a missing monitor counts as dark.
  // The dropped state is not kept for later; the peer still holds it for whoever asks.
  if (!screenLit && !forceNotify) return;
  const bool nearby = concrete->isNearby();
  for (const auto& delegate : connectivitySnapshot()) {
    delegate->deliveryControllerUniqueIDIsNearby(*this, concrete->uniqueID(), nearby);
  }
}

void HVXUTunDeliveryController::peerConnectivityChanged(const std::shared_ptr<::HVXUTunPeer>& peer) {
  auto concrete = std::dynamic_pointer_cast<HVXUTunPeer>(peer);
  if (!concrete) return;
  bool connected = concrete->isConnected();
  // The default peer counts as connected only when both its own connection and the link reported
  // by the daemon are up. A connected peer with the link flag false is reported as not connected;
  // other peers go by their own state alone.
  if (concrete->uniqueID() == deliveryControllerDefaultKey()) connected = connected && isLinkForDefaultPeerConnected_;
  for (const auto& delegate : connectivitySnapshot()) {
    delegate->deliveryControllerUniqueIDIsConnected(*this, concrete->uniqueID(), connected);
  }
  const double now = platform::Clock::now();
  if (connected) {
    lastConnectedTime_ = now;
    return;
  }
  // Taking the time and zeroing it in one step means that a second disconnect report in a row
  // submits nothing. Connected at 100.0 and gone at 163.7 submits 63, the fraction being cut off.
  // The test against zero also drops a period during which the clock went back.
  const double started = std::exchange(lastConnectedTime_, 0);
  // The metric takes whole numbers: the period is submitted in whole seconds.
  if (started > 0 && now - started > 0) {
    QLSubmitSimpleAggegateMetric("com.vexlo.HVX.LocalConnectedTime", static_cast<int64_t>(now - started));
  }
}

void HVXUTunDeliveryController::peerCloudConnectivityChanged(const std::shared_ptr<::HVXUTunPeer>& peer) {
  auto concrete = std::dynamic_pointer_cast<HVXUTunPeer>(peer);
  if (!concrete) return;
  for (const auto& delegate : connectivitySnapshot()) {
    delegate->deliveryControllerUniqueIDIsCloudConnected(*this, concrete->uniqueID(), concrete->isCloudConnected());
  }
}

void HVXUTunDeliveryController::systemScreenDidPowerDown() {
  // Covers every peer except the default one, whose nearness follows defaultPeerNearbyChanged. The
  // peers are collected first and reported after the mutex is released, since delegates may well
  // ask the controller about peers in turn.
  std::vector<std::shared_ptr<HVXUTunPeer>> peers;
  {
    DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
    for (const auto& [key, peer] : deviceIDToPeer_) {
      if (key != deliveryControllerDefaultKey()) peers.push_back(peer);
    }
  }
  for (const auto& peer : peers) {
    peer->setIsNearby(false);
    // Has to be forced: the screen has just gone dark, and an unforced report could be dropped for
    // that very reason.
    peerNearbyStateChangedForceNotify(peer, true);
  }
}

// ---- OTR ----

void HVXUTunDeliveryController::_setOTREnableTimer() {
  // Stopping the earlier timer first keeps at most one running, so a second pairing within the
  // delay starts the wait again instead of enabling OTR twice.
  if (otrTimer_) otrTimer_->invalidate();
  otrTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      kOTREnableDelay, "OTREnableTimer", true, shared_from_this(),
      &HVXUTunDeliveryController::_enableOTRForDefaultPairedDevice);
}

void HVXUTunDeliveryController::_enableOTRForDefaultPairedDevice() {
  // Reached when the timer fires, which is then spent. Clearing it first also means that the
  // destructor and the disabling path find nothing left to stop.
  if (otrTimer_) {
    otrTimer_->invalidate();
    otrTimer_.reset();
  }
  if (!enableOTR_) return;
  // The sessions are reset before the peer turns OTR on, so it does not start out on a session
  // from earlier. otrInitialized_ is set even when there is no peer to enable.
  if (std::shared_ptr<::HVXOTRController> otr = ::HVXOTRController::sharedInstance()) otr->resetAllSessions();
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setEnableOTR(true);
  otrInitialized_ = true;
}

void HVXUTunDeliveryController::_disableOTRForDefaultPairedDevice() {
  // The timer is stopped before OTR goes off; left running, it would turn OTR on again for a
  // device that is no longer paired.
  if (otrTimer_) {
    otrTimer_->invalidate();
    otrTimer_.reset();
  }
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setEnableOTR(false);
  otrInitialized_ = false;
}

void HVXUTunDeliveryController::didAddPairedDevice(const std::optional<hvx::ValueDictionary>&) {
  // Stored session keys and cached sessions both go, since either one left behind could carry
  // state from an earlier pairing into this one. OTR itself follows only after the timer's delay,
  // and not at all when the preference disables it.
  if (std::shared_ptr<::HVXOTRKeyStorage> keys = ::HVXOTRKeyStorage::sharedInstance()) {
    keys->removeSessionKeyForAllTokenFromMainQueue();
  }
  if (std::shared_ptr<::HVXOTRController> otr = ::HVXOTRController::sharedInstance()) {
    otr->removeAllCachedSessionsFromMainQueue();
  }
  if (enableOTR_) _setOTREnableTimer();
}

void HVXUTunDeliveryController::didRemovePairedDevice(const std::optional<hvx::ValueDictionary>&) {
  // OTR goes off before the keys are deleted, so the peer is not left with OTR enabled while its
  // keys disappear.
  _disableOTRForDefaultPairedDevice();
  if (std::shared_ptr<::HVXOTRKeyStorage> keys = ::HVXOTRKeyStorage::sharedInstance()) {
    keys->removeSessionKeyForAllTokenFromMainQueue();
  }
  if (std::shared_ptr<::HVXOTRController> otr = ::HVXOTRController::sharedInstance()) {
    otr->removeAllCachedSessionsFromMainQueue();
  }
}

void HVXUTunDeliveryController::didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>&) {
  // After a removal and a new pairing the second flag stays false until the timer has fired, so an
  // update that arrives in between cannot enable OTR ahead of the delay.
  if (!enableOTR_ || !otrInitialized_) return;
  if (std::shared_ptr<HVXUTunPeer> peer = _copyPairedDevice()) peer->setEnableOTR(true);
}

// ---- the peers' reports ----

std::shared_ptr<HVXUTunDeliveryControllerDelegate> HVXUTunDeliveryController::delegateOnPriority(
    int64_t priority) const {
  // Reports must arrive on the queue of the priority they carry, which keeps messages of one
  // priority in order on their way to the delegate. A null result means the delegate is gone, and
  // callers then drop the report.
  if (auto queues = deliveryControllerQueues()) queues->assertRunningWithPriority(priority);
  return delegate_.lock();
}

void HVXUTunDeliveryController::
    peerProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<::HVXUTunPeer>& peer, const HVXProtobuf& protobuf, const std::string& topic,
        int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed, int64_t connectionType) {
  // The device ID passed on is the table key of the reporting peer, so a session peer appears
  // under its session ID, and nullopt stands for a peer already removed. That lookup takes the
  // table's mutex, which a peer must therefore not hold when it reports.
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = delegateOnPriority(priority);
  if (!delegate) return;
  delegate
      ->deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
          shared_from_this(), protobuf, topic, command, _deviceIDForPeer(peer.get()), fromID, messageID, wantsAppAck,
          expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
}

void HVXUTunDeliveryController::
    peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<::HVXUTunPeer>& peer, const hvx::Data& data, const std::string& topic, int64_t command,
        const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck, bool expectsPeerResponse,
        const std::optional<std::string>& peerResponseIdentifier, const std::optional<std::string>& messageUUID,
        int64_t priority, bool isCompressed, int64_t connectionType) {
  // The same path as for protobufs, with raw data in their place. The sender's ID is handed on
  // unchanged as the Bluetooth ID.
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = delegateOnPriority(priority);
  if (!delegate) return;
  delegate
      ->deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
          shared_from_this(), data, topic, command, _deviceIDForPeer(peer.get()), fromID, messageID, wantsAppAck,
          expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
}

void HVXUTunDeliveryController::
    peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
        const std::shared_ptr<::HVXUTunPeer>& peer, const hvx::Data& message, const std::string& topic,
        int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed, int64_t connectionType) {
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = delegateOnPriority(priority);
  if (!delegate) return;
  // A session peer's Bluetooth ID is its session ID; the message names the device's own.
  std::optional<std::string> btUUID = fromID;
  if (auto concrete = std::dynamic_pointer_cast<HVXUTunPeer>(peer)) {
    // Translates only when the message names the peer's current Bluetooth ID and an original is
    // known. For a peer with session S and original B, a message from S is reported as from B,
    // while one from another ID X stays X.
    if (concrete->originalbtUUID() && fromID && concrete->btUUID() == fromID) btUUID = concrete->originalbtUUID();
  }
  delegate
      ->deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
          shared_from_this(), message, topic, command, _deviceIDForPeer(peer.get()), btUUID, messageID, wantsAppAck,
          expectsPeerResponse, peerResponseIdentifier, messageUUID, priority, isCompressed, connectionType);
}

void HVXUTunDeliveryController::peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
    const std::shared_ptr<::HVXUTunPeer>& peer, const std::string& topic, const std::optional<std::string>& fromID,
    uint32_t messageID, const std::optional<std::string>& peerResponseIdentifier, int64_t priority,
    int64_t connectionType) {
  // An acknowledgement carries no payload; the message number and the response identifier are what
  // let the delegate match it to what was sent.
  std::shared_ptr<HVXUTunDeliveryControllerDelegate> delegate = delegateOnPriority(priority);
  if (!delegate) return;
  delegate
      ->deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
          shared_from_this(), topic, _deviceIDForPeer(peer.get()), fromID, messageID, peerResponseIdentifier, priority,
          connectionType);
}

void HVXUTunDeliveryController::peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(
    const std::shared_ptr<::HVXUTunPeer>& peer, int64_t priority, uint32_t dataProtectionClass) {
  // The daemon's questions about room are answered for the default peer alone, so a report from
  // another peer would tell it of space it cannot use. The same test guards the two variants
  // below.
  if (!isDefaultPeer(peer)) {
    QLLog(kDeliveryControllerLog, "room report of a peer other than the default one dropped");
    return;
  }
  if (auto delegate = delegate_.lock()) {
    delegate->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(*this, priority,
                                                                                        dataProtectionClass);
  }
}

void HVXUTunDeliveryController::peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClassWithTypes(
    const std::shared_ptr<::HVXUTunPeer>& peer, int64_t priority, uint32_t dataProtectionClass,
    const std::vector<int64_t>& types) {
  if (!isDefaultPeer(peer)) {
    QLLog(kDeliveryControllerLog, "room report of a peer other than the default one dropped");
    return;
  }
  if (auto delegate = delegate_.lock()) {
    delegate->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
        *this, priority, dataProtectionClass, types);
  }
}

// Takes no priority, unlike the two reports above, since the urgent case is named by the method
// itself.
void HVXUTunDeliveryController::peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(
    const std::shared_ptr<::HVXUTunPeer>& peer, uint32_t dataProtectionClass, const std::vector<int64_t>& types) {
  if (!isDefaultPeer(peer)) {
    QLLog(kDeliveryControllerLog, "room report of a peer other than the default one dropped");
    return;
  }
  if (auto delegate = delegate_.lock()) {
    delegate->deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(*this, dataProtectionClass, types);
  }
}

// ---- Velith peers ----

namespace {

// Takes the Velith mutex, checking the order: never inside the peer table's mutex.
std::unique_lock<std::mutex> deliveryControllerVelithLock(std::mutex& mutex) {
  // The Velith methods look up peers while they hold their own mutex, so taking the two the other
  // way round on another thread could deadlock. The depth is per thread and so catches only this
  // thread's mistakes, and a build with NDEBUG has no check at all.
  assert(tDeliveryControllerPeerLockDepth == 0 && "the Velith mutex is taken before the peer table's");
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace

// Registers a candidate device for a Bluetooth ID. The first one becomes pending and its connect
// block is posted at once; later ones wait until tryNextVelithPeer picks them. Adding a candidate
// again returns early and keeps the blocks it came with.
void HVXUTunDeliveryController::addVelithPeerBtUUIDConnectBlockFailureBlock(const std::string& uniqueID,
                                                                           const std::string& btUUID,
                                                                           std::function<void()> connectBlock,
                                                                           std::function<void()> failureBlock) {
  if (uniqueID == deliveryControllerDefaultKey()) {
    QLWarn(kDeliveryControllerLog, "addVelithPeer: the default paired device takes no part; refused");
    return;
  }
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  std::vector<std::string>& list = peerListMap_[btUUID];
  if (std::find(list.begin(), list.end(), uniqueID) != list.end()) return;
  list.push_back(uniqueID);
  if (pendingPeerMap_.count(btUUID) == 0) {
    pendingPeerMap_[btUUID] = uniqueID;
    // Posted as a copy, because the block is moved into the map just below. It runs on the main
    // queue and not here, since it may call back into methods that take the mutex held now.
    if (connectBlock) platform::Queue::main().async(connectBlock);
  }
  peerConnectBlocksMap_[btUUID][uniqueID] = std::move(connectBlock);
  peerFailureBlocksMap_[btUUID][uniqueID] = std::move(failureBlock);
}

// Moves the pending place to a candidate with fewer connects than the current one. Nothing changes
// once the Bluetooth ID is locked or when no candidate is registered for it.
void HVXUTunDeliveryController::tryNextVelithPeer(const std::string& btUUID) {
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  if (lockedPeerMap_.count(btUUID) != 0) {
    QLLog(kDeliveryControllerLog, "tryNextVelithPeer %@: locked", btUUID);
    return;
  }
  auto pending = pendingPeerMap_.find(btUUID);
  if (pending == pendingPeerMap_.end()) {
    QLWarn(kDeliveryControllerLog, "tryNextVelithPeer %@: no pending peer", btUUID);
    return;
  }
  const std::string current = pending->second;
  auto countOf = [this](const std::string& id) {
    std::shared_ptr<HVXUTunPeer> peer = copyDevicePeerWithID(id);
    // A candidate without a peer in the table counts as zero connects, so it is preferred to one
    // that has connected before. The lookup takes the table's mutex inside the Velith one, which
    // is the permitted order.
    return peer ? peer->velithConnectCount() : 0;
  };
  int32_t lowest = countOf(current);
  std::optional<std::string> best;
  for (const std::string& candidate : peerListMap_[btUUID]) {
    if (candidate == current) continue;
    const int32_t count = countOf(candidate);
    // Strictly lower, so a tie keeps the current peer, and among equal candidates the earliest
    // added wins. With A pending at 2 and B and C at 1, B is chosen; with A and B both at 1, A
    // stays.
    if (count < lowest) {
      lowest = count;
      best = candidate;
    }
  }
  if (!best) {
    QLLog(kDeliveryControllerLog, "tryNextVelithPeer %@: %@ stays pending", btUUID, current);
    return;
  }
  // The outgoing candidate's failure block is posted before the new one's connect block, so giving
  // up comes ahead of trying. An empty block is skipped.
  if (const auto& failure = peerFailureBlocksMap_[btUUID][current]) platform::Queue::main().async(failure);
  pending->second = *best;
  if (const auto& connect = peerConnectBlocksMap_[btUUID][*best]) platform::Queue::main().async(connect);
}

void HVXUTunDeliveryController::lockVelithPeerBtUUID(const std::string& deviceUniqueID, const std::string& cbUUID) {
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  auto locked = lockedPeerMap_.find(cbUUID);
  // The first device to lock a Bluetooth ID keeps it until an unlock; the same device locking
  // again changes nothing. Locking also ends the contest: the candidates and their blocks are
  // dropped without a failure block being run.
  if (locked == lockedPeerMap_.end()) {
    lockedPeerMap_[cbUUID] = deviceUniqueID;
    _cleanupVelithPeerMaps(cbUUID);
  } else if (locked->second != deviceUniqueID) {
    QLLog(kDeliveryControllerLog, "lockVelithPeer %@: locked to %@ already; %@ ignored", cbUUID, locked->second,
          deviceUniqueID);
  }
}

void HVXUTunDeliveryController::unlockVelithPeer(const std::string& cbUUID) {
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  // Clears any candidates too, so after an unlock the next device added becomes pending at once
  // and gets its connect block.
  lockedPeerMap_.erase(cbUUID);
  _cleanupVelithPeerMaps(cbUUID);
}

void HVXUTunDeliveryController::unlockAllVelithPeers() {
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  lockedPeerMap_.clear();
  peerListMap_.clear();
  pendingPeerMap_.clear();
  peerConnectBlocksMap_.clear();
  peerFailureBlocksMap_.clear();
}

// The caller must hold the Velith mutex, and must not hold the table's, which is taken here for
// each candidate. Connect counts go back to zero so that the next contest starts even.
void HVXUTunDeliveryController::_cleanupVelithPeerMaps(const std::string& identifier) {
  if (auto list = peerListMap_.find(identifier); list != peerListMap_.end()) {
    for (const std::string& candidate : list->second) {
      if (std::shared_ptr<HVXUTunPeer> peer = copyDevicePeerWithID(candidate)) peer->setVelithConnectCount(0);
    }
    // The list is erased only after the loop, which is still walking through it.
    peerListMap_.erase(list);
  }
  pendingPeerMap_.erase(identifier);
  peerConnectBlocksMap_.erase(identifier);
  peerFailureBlocksMap_.erase(identifier);
}

std::optional<std::string> HVXUTunDeliveryController::lockedVelithPeerID(const std::string& identifier) const {
  // Returns a copy of the ID, since the map may change as soon as the mutex is released.
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  auto found = lockedPeerMap_.find(identifier);
  return found != lockedPeerMap_.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

std::optional<std::string> HVXUTunDeliveryController::pendingVelithPeerID(const std::string& identifier) const {
  auto lock = deliveryControllerVelithLock(velithPeerLock_);
  // Gives nullopt before the first candidate is added and again after a lock, because locking
  // clears the pending entry; from then on lockedVelithPeerID has the answer.
  auto found = pendingPeerMap_.find(identifier);
  return found != pendingPeerMap_.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

bool HVXUTunDeliveryController::isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const {
  DeliveryControllerPeerTableLock lock(deviceIDToPeerLock_);
  for (const auto& [key, peer] : deviceIDToPeer_) {
    // Both tests are needed. A session peer carries its session ID as Bluetooth ID and has an
    // original one besides, while an ordinary peer may match the ID but has no original. A session
    // peer whose destination named no Bluetooth ID does not count either.
    if (peer->btUUID() == cbUUID && peer->originalbtUUID()) return true;
  }
  return false;
}

void installDeliveryControllerFactory() {
  // Only registers the factory; the controller, its default peer and its delegate registrations
  // come into being when the factory is called.
  Instances::setFactory<::HVXUTunDeliveryController>(
      []() -> std::shared_ptr<::HVXUTunDeliveryController> { return HVXUTunDeliveryController::create(); });
}

}  // namespace hvx::tunneldelivery
