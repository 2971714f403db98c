/*
 * Presents five connections to one peer as a single object: a local and a cloud one at priorities
 * 300 and 200, and a local one at 100. Outgoing messages are routed by priority and message type,
 * while changes to the connections are posted to the daemon queue of their priority. What the
 * connections report goes on to a weakly held delegate, with priority and connection type added. A
 * cloud connection takes over its share of the traffic once its support flag is on, which can
 * happen when the local connection of the same priority drains. Overall connectivity is worked out
 * again on the main queue after each connectivity report.
 */
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeer.h"

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"
#include "platform/instances/Instances.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery {

namespace {

// Response code of a message that needs Bluetooth while the device is not nearby.
constexpr int64_t kHVXUTunPeerNotNearbyResponseCode = 15;
// The one type the cloud connections are set up for. The local connections list it too, so such a
// message still has a route while the cloud connection of its priority is not in use.
constexpr int64_t kHVXUTunPeerCloudMessageType = 6;
constexpr uint64_t kHVXUTunPeerUrgentQueueSize = 0x200000;
constexpr uint64_t kHVXUTunPeerDefaultQueueSize = 0x500000;

// One row per connection. The suffix is appended to the peer's identifier to name the connection,
// and cloud decides which message types it is given.
struct HVXUTunPeerConnectionSettings {
  const char* suffix;
  int64_t priority;
  bool cloud;
  bool legacyToken;
  uint64_t maxQueueSize;
};

// In the order the connections are made.
constexpr HVXUTunPeerConnectionSettings kHVXUTunPeerConnectionTable[] = {
    {"-Urgent", 300, false, true, kHVXUTunPeerUrgentQueueSize},
    {"-UrgentCloud", 300, true, false, kHVXUTunPeerUrgentQueueSize},
    {"-Default", 200, false, true, kHVXUTunPeerDefaultQueueSize},
    {"-DefaultCloud", 200, true, false, kHVXUTunPeerUrgentQueueSize},
    {"-Sync", 100, false, true, kHVXUTunPeerDefaultQueueSize},
};

std::shared_ptr<::HVXDaemonPriorityQueueController> hvxUTunPeerQueues() {
  return ::HVXDaemonPriorityQueueController::sharedInstance();
}

}  // namespace

// The connections are made after the peer is owned by a shared_ptr, because makeConnections calls
// shared_from_this, which throws inside a constructor. The result is null when there is no
// connection factory or when one of the five connections cannot be made; a half-built peer is then
// destroyed here.
std::shared_ptr<HVXUTunPeer> HVXUTunPeer::initWithIdentifierBtUUIDUniqueID(const std::string& identifier,
                                                                          const std::optional<std::string>& btUUID,
                                                                          const std::string& uniqueID) {
  std::shared_ptr<HVXUTunPeer> peer(new HVXUTunPeer(identifier, btUUID, uniqueID));
  if (!peer->makeConnections()) return nullptr;
  if (peer->isDefaultPairedDevice_ && HVXVoltrixShouldLogRegisteredEvent(std::string("HVX Local Network Stats"))) {
    peer->_voltrixTransportStats();
  }
  // The queued block holds the peer weakly, so it does not prolong its life: a peer released
  // before the main queue gets to the block is not registered.
  std::weak_ptr<HVXUTunPeer> weak = peer;
  platform::Queue::main().async([weak] {
    auto strong = weak.lock();
    if (!strong) return;
    if (auto manager = HVXRZLinkManager::sharedInstance()) manager->addConnectivityDelegate(strong);
  });
  return peer;
}

HVXUTunPeer::HVXUTunPeer(const std::string& identifier, const std::optional<std::string>& btUUID,
                         const std::string& uniqueID)
    : identifier_(identifier),
      btUUID_(btUUID),
      uniqueID_(uniqueID),
      isDefaultPairedDevice_(uniqueID == HVXDeviceDefaultPairedDeviceUniqueID),
      incomingServiceMap_(std::make_shared<HVXUTunPeerServiceMap>()),
      outgoingServiceMap_(std::make_shared<HVXUTunPeerServiceMap>()) {
  // The default paired device starts out waiting: until enableConnection clears this flag, sending
  // a message does not switch its connections on. Other peers never wait.
  waitForDefaultPairedDevice_ = isDefaultPairedDevice_;
}

bool HVXUTunPeer::makeConnections() {
  auto factory = ::HVXUTunConnectionFactory::sharedInstance();
  if (!factory) return false;
  // The connections get a weak pointer to the peer. The peer owns them, so a strong one would form
  // a cycle and neither side would be freed.
  const std::weak_ptr<HVXUTunConnectionDelegate> self = shared_from_this();
  // Runs parallel to kHVXUTunPeerConnectionTable and must keep its order and length. A row out of
  // step would store a connection in the wrong member, and everything that identifies connections
  // by comparing with the members, such as _priorityForConnection, would report the wrong
  // priority.
  ConnectionPtr* targets[] = {&urgentConnection_, &urgentCloudConnection_, &defaultConnection_,
                              &defaultCloudConnection_, &syncConnection_};
  size_t index = 0;
  for (const auto& row : kHVXUTunPeerConnectionTable) {
    ConnectionPtr connection =
        factory
            ->initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
                identifier_ + row.suffix, row.priority, btUUID_, uniqueID_, incomingServiceMap_, outgoingServiceMap_,
                row.cloud);
    // Connections stored by earlier rows stay in their members, and the destructor skips those
    // that are still null.
    if (!connection) return false;
    connection->setSupportsLegacyOTRSessionToken(row.legacyToken);
    connection->setMaxQueueSize(row.maxQueueSize);
    connection->setDelegate(self);
    connection->setSupportedMessageTypes(row.cloud ? std::vector<int64_t>{kHVXUTunPeerCloudMessageType}
                                                   : std::vector<int64_t>{4, 2, 5, 6});
    *targets[index++] = std::move(connection);
  }
  return true;
}

HVXUTunPeer::~HVXUTunPeer() {
  if (disableTimer_) disableTimer_->invalidate();
  if (cloudDisableTimer_) cloudDisableTimer_->invalidate();
  for (auto* timer : {&voltrixTimerUrgent_, &voltrixTimerDefault_, &voltrixTimerSync_, &voltrixTimerSockets_}) {
    if (*timer) (*timer)->invalidate();
  }
  // Unregistered from the proximity link manager, on its queue: it held the peer weakly, so its
  // entry of the peer is a gone one by now, and that is what it drops.
  platform::Queue::main().async([] {
    if (auto manager = hvx::Instances::existingInstance<::HVXRZLinkManager>()) {
      manager->removeConnectivityDelegate(nullptr);
    }
  });
  // The connections forget their delegate on their own queues.
  auto queues = hvxUTunPeerQueues();
  if (!queues) return;
  // The array and the blocks below hold their own references, so each connection lives until its
  // block has run, even though the peer's members are gone by then. The blocks must not capture
  // the peer, whose destruction is already under way.
  const std::pair<int64_t, ConnectionPtr> all[] = {{300, urgentConnection_}, {300, urgentCloudConnection_},
                                                   {200, defaultConnection_}, {200, defaultCloudConnection_},
                                                   {100, syncConnection_}};
  for (const auto& [priority, connection] : all) {
    if (!connection) continue;
    queues->performBlockWithPriorityPriority([connection = connection] { connection->setDelegate({}); },
                                             static_cast<int32_t>(priority));
  }
}

// ---- queries ----

std::shared_ptr<::HVXUTunConnection> HVXUTunPeer::copyConnectionForPriority(int64_t priority) const {
  // A priority other than 100, 200 or 300 gives null here, whereas
  // _connectionForPriorityMessageType falls back to the sync connection.
  if (priority == 100) return syncConnection_;
  if (priority == 200) return defaultConnection_;
  if (priority == 300) return urgentConnection_;
  return nullptr;
}

// Priority 100 has no cloud connection, so it gives null like an unknown priority.
std::shared_ptr<::HVXUTunConnection> HVXUTunPeer::copyCloudConnectionForPriority(int64_t priority) const {
  if (priority == 200) return defaultCloudConnection_;
  if (priority == 300) return urgentCloudConnection_;
  return nullptr;
}

// Chooses the connection a message is sent on. Type 6 at priority 300 goes to the urgent cloud
// connection if its support flag is on and otherwise to the urgent local one; type 4 at 300 takes
// the local one either way. Every priority other than 300 and 200 ends at the sync connection,
// whatever the type.
HVXUTunPeer::ConnectionPtr HVXUTunPeer::_connectionForPriorityMessageType(int64_t priority,
                                                                         int64_t messageType) const {
  const bool cloudType = messageType == kHVXUTunPeerCloudMessageType;
  if (priority == 300) return cloudType && supportsCloudUrgentConnection_ ? urgentCloudConnection_ : urgentConnection_;
  if (priority == 200) {
    return cloudType && supportsCloudDefaultConnection_ ? defaultCloudConnection_ : defaultConnection_;
  }
  return syncConnection_;
}

// The way back from a connection to its priority; a cloud connection answers the same value as its
// local counterpart. 300 is the answer for whatever matches none of the comparisons, not just for
// the two urgent connections.
int64_t HVXUTunPeer::_priorityForConnection(const ConnectionPtr& connection) const {
  if (connection == syncConnection_) return 100;
  if (connection == defaultConnection_ || connection == defaultCloudConnection_) return 200;
  return 300;
}

// Answers 2 for a cloud connection and 1 for a local one; null counts as local.
int64_t HVXUTunPeer::_connectionTypeForConnection(const ConnectionPtr& connection) const {
  return connection && connection->isCloudEnabled() ? 2 : 1;
}

std::optional<std::string> HVXUTunPeer::_stringForConnection(const ConnectionPtr& connection) const {
  if (!connection) return std::nullopt;
  if (connection == urgentConnection_) return "urgent";
  if (connection == urgentCloudConnection_) return "urgent Cloud";
  if (connection == defaultConnection_) return "default";
  if (connection == defaultCloudConnection_) return "default Cloud";
  if (connection == syncConnection_) return "sync";
  return std::nullopt;
}

bool HVXUTunPeer::hasSpaceForMessagesWithPriorityDataProtectionClassMessageType(int64_t priority,
                                                                               uint32_t dataProtectionClass,
                                                                               int64_t messageType) const {
  // Unlike the choice of a connection, the cloud type asks the cloud connection whether or not
  // it is in use.
  const bool cloudType = messageType == kHVXUTunPeerCloudMessageType;
  // Sync is the starting choice, so priority 100 and any value other than 200 or 300 ask it, even
  // for the cloud type.
  ConnectionPtr connection = syncConnection_;
  if (priority == 200) connection = cloudType ? defaultCloudConnection_ : defaultConnection_;
  if (priority == 300) connection = cloudType ? urgentCloudConnection_ : urgentConnection_;
  return connection->hasSpaceForMessagesWithDataProtectionClass(dataProtectionClass);
}

// Capturing the callable by reference relies on the call returning after the block has run;
// callers likewise read the variables their block wrote straight afterwards.
void HVXUTunPeer::runSynchronously(int64_t priority, const std::function<void()>& read) const {
  hvxUTunPeerQueues()->performBlockSYNCHRONOUSLYWithPriorityPriority([&read] { read(); },
                                                                     static_cast<int32_t>(priority));
}

// The peer counts as connected when all three priorities are. At 300 and 200 the cloud connection
// is asked instead of the local one if its support flag is on, so a connected local link does not
// make up for a cloud link that is down. The queues are visited one after another, so the answer
// combines three moments rather than one snapshot, and the first priority found down ends the
// search.
bool HVXUTunPeer::computeIsConnected() const {
  bool connected = false;
  runSynchronously(300, [&] {
    connected = supportsCloudUrgentConnection_ ? urgentCloudConnection_->isConnected() : urgentConnection_->isConnected();
  });
  if (!connected) return false;
  runSynchronously(200, [&] {
    connected =
        supportsCloudDefaultConnection_ ? defaultCloudConnection_->isConnected() : defaultConnection_->isConnected();
  });
  if (!connected) return false;
  runSynchronously(100, [&] { connected = syncConnection_->isConnected(); });
  return connected;
}

// Computed afresh, with waits on the priority queues, and not read from isConnected_. It can
// therefore differ for a while from what the delegate was last told.
bool HVXUTunPeer::isConnected() const { return computeIsConnected(); }

void HVXUTunPeer::sendMessagePriorityMessageType(const std::shared_ptr<HVXLocalDeliveryMessage>& message,
                                                 int64_t priority, int64_t messageType) {
  if (!message) return;
  ConnectionPtr connection = _connectionForPriorityMessageType(priority, messageType);
  // Sending switches the chosen connection on when needed. While the default paired device is
  // being waited for this is left out, but the message is still handed to the connection below.
  if (!waitForDefaultPairedDevice_) connection->setEnabled(true);
  if (message->requireBluetooth() && !isNearby_) {
    QLLog("Message %@ requires Bluetooth but peer %@ is not nearby", message->messageUUID(), uniqueID_);
    if (const auto& completion = message->completionBlock()) {
      // The completion is copied into the block along with the device ID, so the block does not
      // need the message. It runs later on the main queue, not inside this call.
      platform::Queue::main().async(
          [completion, deviceID = message->toDeviceID()] { completion(kHVXUTunPeerNotNearbyResponseCode, deviceID); });
    }
    return;
  }
  connection->sendMessage(message);
}

// ---- switching connections on and off ----

void HVXUTunPeer::postToQueue(int64_t priority, const ConnectionPtr& local, const ConnectionPtr& cloud,
                              const std::atomic<bool>* cloudWhen, ConnectionStep step) const {
  // Holding the peer in the block is what keeps cloudWhen valid, since the flags passed for it are
  // members of the peer.
  hvxUTunPeerQueues()->performBlockWithPriorityPriority(
      [local, cloud, cloudWhen, step = std::move(step), keep = shared_from_this()] {
        if (local) step(*local);
        // The flag is read when the block runs, not when it was posted, so a change made in
        // between counts. Without a flag the step applies to the cloud connection unconditionally.
        if (cloud && (!cloudWhen || cloudWhen->load())) step(*cloud);
      },
      static_cast<int32_t>(priority));
}

void HVXUTunPeer::enableConnection() {
  // Cleared on the calling thread before anything is posted, so a message sent from now on may
  // switch its connection on without waiting for the blocks below.
  if (isDefaultPairedDevice_) waitForDefaultPairedDevice_ = false;
  auto on = [](::HVXUTunConnection& c) { c.setEnabled(true); };
  // No flag is passed, so the cloud connections are switched on as well, even if they are not yet
  // in use for sending.
  postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, on);
  postToQueue(200, defaultConnection_, defaultCloudConnection_, nullptr, on);
  postToQueue(100, syncConnection_, nullptr, nullptr, on);
}

void HVXUTunPeer::enableCloudConnection() {
  // Unlike enableConnection, this leaves the local connections and the waiting state alone and
  // reaches a cloud connection only if its support flag is on.
  auto on = [](::HVXUTunConnection& c) { c.setEnabled(true); };
  postToQueue(300, nullptr, urgentCloudConnection_, &supportsCloudUrgentConnection_, on);
  postToQueue(200, nullptr, defaultCloudConnection_, &supportsCloudDefaultConnection_, on);
}

void HVXUTunPeer::disableConnectionForReason(int64_t reason) {
  // Set before the connections are switched off. Otherwise a later sendMessagePriorityMessageType
  // for the default paired device would switch its connection on again.
  if (isDefaultPairedDevice_) waitForDefaultPairedDevice_ = true;
  auto off = [reason](::HVXUTunConnection& c) {
    // Switching off comes before flushing, and both happen in one queued step for each connection.
    c.setEnabled(false);
    c.flushAllMessagesForReason(reason);
  };
  postToQueue(100, syncConnection_, nullptr, nullptr, off);
  postToQueue(200, defaultConnection_, defaultCloudConnection_, nullptr, off);
  postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, off);
}

void HVXUTunPeer::disableCloudConnectionForReason(int64_t reason) {
  postToQueue(300, nullptr, urgentCloudConnection_, &supportsCloudUrgentConnection_,
              [reason](::HVXUTunConnection& c) {
                c.setEnabled(false);
                c.flushAllMessagesForReason(reason);
              });
}

void HVXUTunPeer::setBtUUID(const std::optional<std::string>& btUUID) {
  // A peer made without an identifier never gets one this way.
  if (!btUUID || !btUUID_ || *btUUID == *btUUID_) return;
  btUUID_ = btUUID;
  // Each posted step carries its own copy of the identifier, so a later call does not alter what
  // an earlier one, still queued, will set.
  auto set = [btUUID](::HVXUTunConnection& c) { c.setCbuuid(btUUID); };
  postToQueue(100, syncConnection_, nullptr, nullptr, set);
  postToQueue(200, defaultConnection_, defaultCloudConnection_, nullptr, set);
  postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, set);
}

// ---- what the connections report ----

void HVXUTunPeer::connectionConnectivityChanged(const std::shared_ptr<::HVXUTunConnection>&) {
  // Which connection changed does not matter, as the state of the whole peer is computed again. If
  // urgent and default come up while sync is still down, the result stays false and the delegate
  // hears nothing until sync is connected too.
  std::weak_ptr<HVXUTunPeer> weak = shared_from_this();
  platform::Queue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    const bool connected = self->computeIsConnected();
    if (connected == self->isConnected_) return;
    // Recorded even when there is no delegate, so one that is set later is not told of a change
    // that has already happened.
    self->isConnected_ = connected;
    if (auto delegate = self->delegate_.lock()) delegate->peerConnectivityChanged(self);
  });
}

void HVXUTunPeer::
    connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
        const std::shared_ptr<::HVXUTunConnection>& connection, const HVXProtobuf& protobuf, const std::string& topic,
        int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, bool isCompressed) {
  // The delegate gets the peer in place of the connection, so priority and connection type are
  // what tell it where the message came in: one from the default cloud connection arrives with 200
  // and 2. Without a living delegate the message goes no further.
  if (auto delegate = delegate_.lock()) {
    delegate
        ->peerProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            shared_from_this(), protobuf, topic, command, fromID, messageID, wantsAppAck, expectsPeerResponse,
            peerResponseIdentifier, messageUUID, _priorityForConnection(connection), isCompressed,
            _connectionTypeForConnection(connection));
  }
}

void HVXUTunPeer::
    connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
        const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data& data, const std::string& topic,
        int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, bool isCompressed) {
  if (auto delegate = delegate_.lock()) {
    delegate
        ->peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            shared_from_this(), data, topic, command, fromID, messageID, wantsAppAck, expectsPeerResponse,
            peerResponseIdentifier, messageUUID, _priorityForConnection(connection), isCompressed,
            _connectionTypeForConnection(connection));
  }
}

void HVXUTunPeer::
    connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
        const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data& message, const std::string& topic,
        int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
        bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
        const std::optional<std::string>& messageUUID, bool isCompressed) {
  if (auto delegate = delegate_.lock()) {
    delegate
        ->peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
            shared_from_this(), message, topic, command, fromID, messageID, wantsAppAck, expectsPeerResponse,
            peerResponseIdentifier, messageUUID, _priorityForConnection(connection), isCompressed,
            _connectionTypeForConnection(connection));
  }
}

void HVXUTunPeer::connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
    const std::shared_ptr<::HVXUTunConnection>& connection, const std::string& topic,
    const std::optional<std::string>& fromID, uint32_t messageID,
    const std::optional<std::string>& peerResponseIdentifier) {
  if (auto delegate = delegate_.lock()) {
    delegate->peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
        shared_from_this(), topic, fromID, messageID, peerResponseIdentifier, _priorityForConnection(connection),
        _connectionTypeForConnection(connection));
  }
}

void HVXUTunPeer::connectionHasSpaceForMessagesDataProtectionClass(
    const std::shared_ptr<::HVXUTunConnection>& connection, uint32_t dataProtectionClass,
    const std::vector<int64_t>& supportedTypes) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  auto self = shared_from_this();
  // The default and sync connections are reported without their supported types, while the urgent
  // and cloud ones pass them on. The urgent calls name no priority, as it is implied.
  if (connection == defaultConnection_) {
    delegate->peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(self, 200, dataProtectionClass);
  } else if (connection == syncConnection_) {
    delegate->peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(self, 100, dataProtectionClass);
  } else if (connection == urgentConnection_) {
    delegate->peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(self, dataProtectionClass,
                                                                        supportedTypes);
  } else if (connection == defaultCloudConnection_ && supportsCloudDefaultConnection_) {
    // Space on a cloud connection is reported only while its support flag is on. Until then type 6
    // messages are routed to the local connection, so the news would be of no use to a sender.
    delegate->peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClassWithTypes(
        self, 200, dataProtectionClass, supportedTypes);
  } else if (connection == urgentCloudConnection_ && supportsCloudUrgentConnection_) {
    delegate->peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(self, dataProtectionClass,
                                                                        supportedTypes);
  }
}

namespace {

// A pending cloud enable takes effect once the local connection of its priority has drained; a
// support already on leaves the pending flag as it is.
void hvxUTunPeerApplyPendingCloudEnable(bool& pending, std::atomic<bool>& supports) {
  if (!pending || supports) return;
  // From here on type 6 messages of this priority go to the cloud connection, and
  // computeIsConnected asks that connection instead of the local one.
  supports = true;
  pending = false;
}

}  // namespace

void HVXUTunPeer::connectionIsEmpty(const std::shared_ptr<::HVXUTunConnection>& connection) {
  // Waiting for the local connection to drain means that messages already queued there are not
  // overtaken by later ones sent over the cloud connection. A report from a cloud or sync
  // connection applies no pending enable.
  if (connection == urgentConnection_) hvxUTunPeerApplyPendingCloudEnable(pendingCloudUrgentEnable_, supportsCloudUrgentConnection_);
  if (connection == defaultConnection_) {
    hvxUTunPeerApplyPendingCloudEnable(pendingCloudDefaultEnable_, supportsCloudDefaultConnection_);
  }
  // Reached for a report from any of the connections, not just the two compared above. A peer
  // marked as always connected skips it.
  if (!isPeerAlwaysConnected_) _startDisableTimerIfNecessary();
}

void HVXUTunPeer::connectionIsEmptyOfCloudMessages(const std::shared_ptr<::HVXUTunConnection>& connection) {
  // Being empty of cloud messages is enough for the switch, because only those change their route.
  // Other types may still be queued on the local connection and stay there.
  if (connection == urgentConnection_) hvxUTunPeerApplyPendingCloudEnable(pendingCloudUrgentEnable_, supportsCloudUrgentConnection_);
  if (connection == defaultConnection_) {
    hvxUTunPeerApplyPendingCloudEnable(pendingCloudDefaultEnable_, supportsCloudDefaultConnection_);
  }
  if (!isPeerAlwaysConnected_) _startCloudDisableTimerIfNecessary();
}

}  // namespace hvx::tunneldelivery
