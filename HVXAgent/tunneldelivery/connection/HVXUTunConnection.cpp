/*
 * Opens, suspends, resumes and closes one tunnel socket and runs a socket-pair message connection
 * over it. Enabling asks the tunnel controller for a socket; its answer comes back on the priority
 * queue, where the new session is configured, started and greeted before unacknowledged messages
 * return to the head of the delivery queue and the pump runs. A failed open tears the state down
 * and tries again after a delay while the connection stays enabled. State such as the socket, the
 * suspension mark and the open generation is changed on that queue without a lock, while drained
 * and room reports go to the main queue.
 */
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLPowerAssertion.h"

namespace hvx::tunneldelivery {

namespace {

constexpr const char* kUTunConnectionClassStorageAvailableNotification =
    "__kHVXOTRKeyStorageClassStorageIsAvailableNotification";
constexpr uint32_t kUTunConnectionFragmentationSize = 8000;
// The header allows at most 6 messages in flight, so the low-water callback comes at 3, while the
// socket still has work and before the pump would leave it idle.
constexpr uint64_t kUTunConnectionInFlightLowWaterMark = 3;
constexpr uint32_t kUTunConnectionFluxarMaxMessageSize = 16000;
// The largest value a 32-bit size can hold, so no size that fits the field exceeds it.
constexpr uint32_t kUTunConnectionUnlimitedMessageSize = 4294967295u;

// Takes its own copy, so the identifier used as the stream name keeps its dashes: "a-b-c" gives
// the token name "a_b_c".
std::string utunConnectionOTRTokenIdentifier(std::string identifier) {
  std::replace(identifier.begin(), identifier.end(), '-', '_');
  return identifier;
}

std::string utunConnectionUUIDText(const HVXUTunInstanceID& id) {
  // 16 bytes print as 32 hex digits, plus 4 dashes and the closing null: 37 characters. A longer
  // format needs a larger buffer, or snprintf cuts the text.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return text;
}

const char* utunConnectionYesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// Creation takes two steps because a weak pointer to the connection exists only once a shared
// pointer owns it; the constructor could not register the observer itself. The connection returned
// is disabled and opens nothing until setEnabled(true).
std::shared_ptr<HVXUTunConnection>
HVXUTunConnection::initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
    const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID,
    const std::string& uniqueID, std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
    std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled) {
  std::shared_ptr<HVXUTunConnection> connection(new HVXUTunConnection(
      identifier, priority, btUUID, uniqueID, std::move(incomingServiceMap), std::move(outgoingServiceMap),
      isCloudEnabled));
  // Observed from creation: messages held for a locked class wait for this.
  std::weak_ptr<HVXUTunConnection> weak = connection;
  connection->classStorageObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      kUTunConnectionClassStorageAvailableNotification, {}, connection->priorityQueue(),
      [weak](const platform::Notification& notification) {
        // The weak capture keeps the notification centre from holding the connection alive; a
        // notification that arrives after its end does nothing.
        if (auto strong = weak.lock()) strong->classStorageBecameAvailable(notification);
      });
  QLLog("Initing UTunConnection %@ %p", identifier, connection.get());
  return connection;
}

HVXUTunConnection::HVXUTunConnection(const std::string& identifier, int64_t priority,
                                     const std::optional<std::string>& btUUID, const std::string& uniqueID,
                                     std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
                                     std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled)
    : identifier_(identifier),
      otrTokenIdentifier_(utunConnectionOTRTokenIdentifier(identifier)),
      priority_(priority),
      queues_(::HVXDaemonPriorityQueueController::sharedInstance()),
      isCloudEnabled_(isCloudEnabled),
      cbuuid_(btUUID),
      uniqueID_(uniqueID),
      incomingServiceMap_(std::move(incomingServiceMap)),
      outgoingServiceMap_(std::move(outgoingServiceMap)),
      deliveryQueue_(identifier) {}

// Repeats the teardown steps instead of calling _nonThreadSafeStopConnection, because that reports
// the lost connectivity through shared_from_this, which throws once the last owner has gone. The
// observer and timers go first, then the session, then the tunnel's flow.
HVXUTunConnection::~HVXUTunConnection() {
  QLLog("Deallocing UTunConnection %@ %p", identifier_, this);
  platform::NotificationCenter::defaultCenter().removeObserver(classStorageObserver_);
  if (timeoutTimer_) timeoutTimer_->invalidate();
  if (fallbackTimer_) fallbackTimer_->invalidate();
  if (orphanedResourceTransfersTimer_) orphanedResourceTransfersTimer_->invalidate();
  if (socketConnection_) socketConnection_->endSession();
  socketConnection_.reset();
  // An open still waiting for its answer counts too: the flow is closed here, and the late answer
  // finds no connection and closes its own descriptor.
  if (openSocketCalled_) {
    if (auto tunnel = HVXUTunController::sharedInstance()) tunnel->closeSocketWithOptions(_nonThreadSafeSocketOptions());
  }
}

// Falls back to the shared controller when none existed at the time the connection was made. One
// of the two must exist, since the result is used without a check.
platform::Queue HVXUTunConnection::priorityQueue() const {
  return (queues_ ? queues_ : HVXDaemonPriorityQueueController::sharedInstance())->queueForPriority(priority_);
}

void HVXUTunConnection::assertPriorityQueue(const char* /*caller*/) const {
  (queues_ ? queues_ : HVXDaemonPriorityQueueController::sharedInstance())->assertRunningWithPriority(priority_);
}

void HVXUTunConnection::assertConfigurable() const {
  if (everEnabled_) assertPriorityQueue();
}

bool HVXUTunConnection::_isFluxarConnection() const { return uniqueID_ == HVXDeviceDefaultPairedDeviceUniqueID; }

// Built afresh for open, resume, suspend and close. The values come from constant members, except
// for cbuuid_ and the current OTR setting, so a caller that changes cbuuid_ must close the old
// flow first.
hvx::ValueDictionary HVXUTunConnection::_nonThreadSafeSocketOptions() const {
  hvx::ValueDictionary options;
  options.set("account", "hvxtest");
  options.set("service", "localdelivery");
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), identifier_);
  options.set(std::string(HVXOpenSocketOptionPriorityKey), priority_);
  options.set(std::string(HVXOpenSocketOptionCloudEnabledKey), isCloudEnabled_);
  // Plain channel (1): the messages themselves are protected (OTR or message protection); the
  // default paired device's traffic without OTR asks for the tunnel's stream encryption (0).
  int64_t encryptionMethod = 1;
  if (_isFluxarConnection()) {
    auto controller = HVXUTunDeliveryController::sharedInstance();
    if (controller && !controller->enableOTR()) {
      QLLog("OTR is disabled on fluxar connection, enable stream encryption.");
      encryptionMethod = 0;
    }
  }
  options.set(std::string(HVXOpenSocketOptionEncryptionMethodKey), encryptionMethod);
  options.set(std::string(HVXOpenSocketOptionCBUUIDKey), cbuuid_ ? *cbuuid_ : std::string(kHVXDefaultPairedDeviceID));
  // The key is left out for an empty ID, so the tunnel controller sees no device ID instead of an
  // empty one.
  if (!uniqueID_.empty()) options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), uniqueID_);
  return options;
}

// Serves three cases: a suspended socket is only resumed, an open under way or done is left as it
// is, and otherwise a new open is asked for. Calling it again is therefore harmless to an open in
// progress.
void HVXUTunConnection::_startConnection() {
  assertPriorityQueue();
  QLLog("%@ _startConnection", identifier_);
  // A connection marked as always connected skips the link request, and so does one without a
  // Bluetooth UUID, which has no peer to name.
  if (!isAlwaysConnected_ && cbuuid_) {
    if (auto rz = HVXRZLinkManager::sharedInstance()) rz->connectToPeer(*cbuuid_);
  }
  auto tunnel = HVXUTunController::sharedInstance();
  const hvx::ValueDictionary options = _nonThreadSafeSocketOptions();
  tunnel->resumeSocketWithOptions(options);
  // A suspended connection still has its socket and session, so the resume above is enough; going
  // on would ask for a second socket.
  if (connectionSuspended_) {
    connectionSuspended_ = false;
    return;
  }
  if (openSocketCalled_) return;
  QLLog("HVX internally calling UTUN's openSocketWithOptions");
  // Set before the call, so that another start arriving ahead of the answer returns above instead
  // of opening twice.
  openSocketCalled_ = true;
  const uint64_t generation = ++openGeneration_;
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  tunnel->openSocketWithOptionsQueueCompletionHandler(
      options, priorityQueue(),
      [weak, generation](const std::optional<std::string>& version, uint64_t flags,
                         const std::optional<HVXUTunController::UUIDBytes>& instanceID, uint16_t serviceVersion,
                         int socket, const std::optional<HVXError>& error) {
        auto strong = weak.lock();
        // An answer to an open the connection has since stopped is not used: its socket is
        // closed here (the tunnel controller was told to close the flow when it stopped).
        if (!strong || !strong->openSocketCalled_ || generation != strong->openGeneration_) {
          if (socket >= 0) ::close(socket);
          return;
        }
        strong->openSocketCompleted(version, flags, instanceID, serviceVersion, socket, error);
      });
}

// The way a retry takes for a connection that is not the default paired device's. It connects only
// while no other peer is pending or locked for the same Bluetooth UUID: with "B" as this
// connection's ID, a pending "A" disables it, while a pending "B" or none lets it start.
void HVXUTunConnection::_startConnectionForVelithPeer() {
  assertPriorityQueue();
  if (!enabled_) return;
  if (cbuuid_) {
    std::optional<std::string> pending;
    std::optional<std::string> locked;
    if (auto controller = HVXUTunDeliveryController::sharedInstance()) {
      pending = controller->pendingVelithPeerID(*cbuuid_);
      locked = controller->lockedVelithPeerID(*cbuuid_);
    }
    if ((pending && *pending != uniqueID_) || (locked && *locked != uniqueID_)) {
      // Goes through setEnabled so that the state and the socket change together; the retry loop
      // then ends, since a later timer finds enabled_ false.
      setEnabled(false);
      QLLog("Found pending or locked velith peer %@, disable connection for %@.", pending ? pending : locked, uniqueID_);
      return;
    }
  }
  _startConnection();
}

// Takes the answer to the current open; the caller has already turned away outdated ones. The
// order matters: the flag word is applied before anything that reads the session flags, the hooks
// and limits are set before the start, and the greeting is sent before the waiting messages.
void HVXUTunConnection::openSocketCompleted(const std::optional<std::string>& controlChannelVersion, uint64_t flags,
                                            const std::optional<HVXUTunController::UUIDBytes>& instanceID,
                                            uint16_t serviceMinCompatibilityVersion, int socket,
                                            const std::optional<HVXError>& error) {
  assertPriorityQueue();
  QLLog("%@ HVX internal openSocketWithOptions call returned socket %d, error %@", identifier_, socket,
        error ? error->description() : std::string("(null)"));
  if (socket < 0) {
    QLLog("%@ Failed to open UTun socket, waiting...", identifier_);
    // Clears openSocketCalled_, without which the retry's _startConnection would return before
    // opening.
    _nonThreadSafeStopConnection();
    std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
    priorityQueue().after(kHVXUTunConnectionReopenDelay, [weak] {
      auto strong = weak.lock();
      // Checked when the delay ends, since the connection may have been disabled or destroyed
      // meanwhile. If it was disabled and enabled again, a newer open is already under way and
      // _startConnection asks for no second one.
      if (!strong || !strong->enabled_) return;
      if (strong->_isFluxarConnection()) {
        strong->_startConnection();
      } else {
        strong->_startConnectionForVelithPeer();
      }
    });
    return;
  }
  if (socketConnection_) socketConnection_->endSession();
  socketConnection_.reset();
  // Done before _connectivityChanged at the end sets the fall-back timer again, so that the timer
  // is not set with the old sticky fall-back in place.
  _clearLastFallbackWithReason("new local link established");

  // The connection ID given here rests on the flags known before this answer; setConnectionID
  // below replaces it once the new flag word is in. The session gets only a weak delegate, so it
  // does not keep its owner alive.
  auto connection = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
      socket, priorityQueue(), weak_from_this(), priority_,
      useNamedOTRSessionToken_ ? std::optional<std::string>(otrTokenIdentifier_) : std::nullopt);
  connection->setFragmentationSize(kUTunConnectionFragmentationSize);
  connection->setInFlightMessageCountLowWaterMark(kUTunConnectionInFlightLowWaterMark);
  connection->setMaxAllowedMessageSize(_isFluxarConnection() ? kUTunConnectionFluxarMaxMessageSize
                                                             : kUTunConnectionUnlimitedMessageSize);
  socketConnection_ = connection;

  // Must come before the decryption context is copied, the connection ID is set and the file
  // transfers are sorted out, as these depend on the flags of this socket.
  applyFlagWord(flags, serviceMinCompatibilityVersion);
  remoteInstanceID_ = instanceID.value_or(HVXUTunInstanceID{});
  QLLog("UTunConnection receives remote controlChannelVersion %@ instance ID [%s] flags %016llX, use shared OTR session "
        "%@, use named OTR session token %@, resume resource transfers %@, new service supported %@, dynamic services "
        "%@ service minimum compatibility version %u",
        controlChannelVersion, utunConnectionUUIDText(remoteInstanceID_), flags,
        utunConnectionYesNo(useSharedOTRSession_), utunConnectionYesNo(useNamedOTRSessionToken_),
        utunConnectionYesNo(resumeResourceTransfers_), utunConnectionYesNo(newServiceSupported_),
        utunConnectionYesNo(supportDynamicServices_), serviceMinCompatibilityVersion_);
  if (incomingServiceMap_) incomingServiceMap_->setRemoteInstanceID(remoteInstanceID_);
  if (outgoingServiceMap_) outgoingServiceMap_->setRemoteInstanceID(remoteInstanceID_);
  // Update counts and OTR error marks belong to the previous socket, so the new one starts without
  // them.
  incomingServiceMapUpdateCounter_.clear();
  tokenToOTRError_.clear();

  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  // The socket-pair connection calls both hooks on the encryption queue of this connection's
  // priority (they wait for it, so there they run at once and beside this queue), never with its
  // lock held; the decryption hook carries this socket's session flags by value and reaches the
  // connection's state only through the posted handlers.
  HVXSocketPairConnection::HookRunner onEncryptionQueue;
  // The runner shares ownership of the encryption controller, so the controller outlives the
  // hooks. Without a controller the runner stays as default constructed.
  if (std::shared_ptr<HVXEncryptionController> encryption = HVXEncryptionController::sharedInstance()) {
    onEncryptionQueue = [encryption, priority = priority_](platform::Task task) {
      encryption->performBlockPriority(std::move(task), priority);
    };
  }
  // The socket-pair connection is owned by this one and keeps the hooks, so a strong capture would
  // form a cycle and the destructor would never run. Encryption yields no data once the connection
  // has gone.
  connection->setOTREncryptionBlockDecryptionBlock(
      [weak](const hvx::Data& data, const std::string& token) -> std::optional<hvx::Data> {
        auto strong = weak.lock();
        return strong ? strong->_encryptDataWithOTRToken(data, token) : std::nullopt;
      },
      [context = _otrDecryptionContext()](const std::shared_ptr<HVXSocketPairMessage>& message) {
        return _decryptOTREnvelope(context, message);
      },
      std::move(onEncryptionQueue));
  connection->setConnectionID(useNamedOTRSessionToken_ ? std::optional<std::string>(otrTokenIdentifier_)
                                                       : std::nullopt);
  connection->start();
  needsHandshake_ = true;

  auto handshake = std::make_shared<HVXSocketPairHandshake>(kHVXUTunConnectionHandshakeVersion);
  QLLog("%@ created %@ for socket %d - sending handshake with version %u", identifier_, "HVXSocketPairConnection",
        socket, kHVXUTunConnectionHandshakeVersion);
  // Sent before the queue is filled again and pumped, so that the greeting leaves first on the new
  // socket.
  _sendSocketMessage(handshake);

  QLLog("%@ resending %lu pending socketpair messages", identifier_, sendingMessages_.size());
  // With resumable transfers this drops only the outstanding requests, otherwise the incoming
  // files too, so it relies on the flag word applied above.
  forgetIncomingResourceTransfersForReopen();
  // Unacknowledged messages go back to the head in the order they were sent; a file starts
  // again unless the other side resumes it.
  for (auto it = sendingMessages_.rbegin(); it != sendingMessages_.rend(); ++it) {
    if (!resumeResourceTransfers_) {
      if (auto sender = std::dynamic_pointer_cast<HVXSocketPairResourceTransferSender>(*it)) sender->reset();
    }
    // Walking backwards keeps the order: with A, B and C outstanding, the calls come as C, B, A,
    // each going to the head, and the queue ends as A, B, C ahead of what was already waiting.
    _requeueSendingMessage(*it);
  }
  // Cleared only after the loop, because the contexts may hold the last strong reference to a
  // local message until it is back in the delivery queue.
  sendingMessages_.clear();
  sendingContexts_.clear();
  _dequeueMessages();
  _connectivityChanged();
}

// Each bit becomes a bool of its own. For example 0x49 is bits 0, 3 and 6: new services, dynamic
// services and, on the default paired device's connection only, the named OTR token; the others
// read false.
void HVXUTunConnection::applyFlagWord(uint64_t flags, uint16_t serviceMinCompatibilityVersion) {
  // For other peers the two OTR settings keep the value they had, true from creation, whatever the
  // word says.
  if (_isFluxarConnection()) {
    useSharedOTRSession_ = flags & kHVXUTunConnectionFlagSharedOTRSession;
    useNamedOTRSessionToken_ = flags & kHVXUTunConnectionFlagNamedOTRSessionToken;
  }
  resumeResourceTransfers_ = flags & kHVXUTunConnectionFlagResumeResourceTransfers;
  newServiceSupported_ = flags & kHVXUTunConnectionFlagNewServiceSupported;
  supportDynamicServices_ = flags & kHVXUTunConnectionFlagDynamicServices;
  supportDynamicServicesOptimization_ = flags & kHVXUTunConnectionFlagDynamicServicesOptimization;
  serviceMinCompatibilityVersion_ = serviceMinCompatibilityVersion;
}

// Leaves the connection ready for a fresh open: no session, no open flow, not suspended. It does
// not touch enabled_, which lets a failed open stop here and still be tried again.
void HVXUTunConnection::_nonThreadSafeStopConnection() {
  QLLog("%p: %s", this, "_nonThreadSafeStopConnection");
  // Taken before the session goes. A suspended connection was already reported as disconnected
  // when it was suspended, so it is not reported a second time.
  const bool wasConnected = socketConnection_ && !connectionSuspended_;
  if (socketConnection_) socketConnection_->endSession();
  socketConnection_.reset();
  awaitSendersOfIncomingResourceTransfers();
  if (wasConnected) _connectivityChanged();
  if (openSocketCalled_) {
    HVXUTunController::sharedInstance()->closeSocketWithOptions(_nonThreadSafeSocketOptions());
    // Also makes an answer still on its way outdated, so its socket is closed on arrival.
    openSocketCalled_ = false;
  }
  connectionSuspended_ = false;
}

// Call it after the socket state has changed, since the delegate is called directly, on the
// priority queue, and may ask isConnected at once.
void HVXUTunConnection::_connectivityChanged() {
  if (auto delegate = delegate_.lock()) delegate->connectionConnectivityChanged(shared_from_this());
  // The fall-back delay depends on the connected state.
  if (fallbackTimer_) fallbackTimer_->invalidate();
  fallbackTimer_.reset();
  _resetFallbackTimeoutUseNextFallback(0, false);
}

bool HVXUTunConnection::isConnected() const {
  assertPriorityQueue();
  return socketConnection_ && !connectionSuspended_;
}

// For a cloud connection, empty queues are not enough: with the last activity at 100.0 seconds it
// still answers false at 109.9 and true from 110.0. Without a socket the last activity counts as
// 0, so the clock's own reading is compared with the limit.
bool HVXUTunConnection::isEmpty() const {
  assertPriorityQueue();
  if (deliveryQueue_.count() != 0 || !sendingMessages_.empty()) return false;
  if (!isCloudEnabled_) return true;
  const double lastActivity = socketConnection_ ? socketConnection_->lastSocketActivityTime() : 0;
  return HVXMonotonicTimeGetSeconds() - lastActivity >= kHVXUTunConnectionCloudIdleSeconds;
}

// Holds the connection strongly until the main queue has run the call, but the delegate weakly, so
// a delegate that has gone by then is passed over. The delegate is read here, on the caller's
// queue, so a later setDelegate does not redirect calls already posted.
void HVXUTunConnection::postToDelegateOnMain(
    std::function<void(HVXUTunConnectionDelegate&, const std::shared_ptr<::HVXUTunConnection>&)> call) {
  std::weak_ptr<HVXUTunConnectionDelegate> delegate = delegate_;
  std::shared_ptr<::HVXUTunConnection> self = shared_from_this();
  platform::Queue::main().async([delegate, self, call = std::move(call)] {
    if (auto strong = delegate.lock()) call(*strong, self);
  });
}

// Reports the whole connection as drained when it is, otherwise room for the one class. A cloud
// connection with empty queues but recent socket activity takes the second way, because isEmpty
// still answers false.
void HVXUTunConnection::_handleBecomingEmptyForDataProtectionClass(uint32_t dataProtectionClass) {
  assertPriorityQueue();
  if (isEmpty()) {
    _handleBecomingEmpty();
    _handleBecomingEmptyOfCloudMessages();
    return;
  }
  // The types are copied into the call because the member may change on the priority queue while
  // the main queue runs it.
  postToDelegateOnMain([dataProtectionClass, types = supportedMessageTypes_](HVXUTunConnectionDelegate& d,
                                                                             const auto& self) {
    d.connectionHasSpaceForMessagesDataProtectionClass(self, dataProtectionClass, types);
  });
}

void HVXUTunConnection::_handleBecomingEmpty() {
  // Released here, on the priority queue, and not in the posted report, so it does not wait for
  // the main queue.
  _clearSendingPowerAssertionWithReason("All queues are empty");
  postToDelegateOnMain([](HVXUTunConnectionDelegate& d, const auto& self) { d.connectionIsEmpty(self); });
}

void HVXUTunConnection::_handleBecomingEmptyOfCloudMessages() {
  postToDelegateOnMain([](HVXUTunConnectionDelegate& d, const auto& self) { d.connectionIsEmptyOfCloudMessages(self); });
}

void HVXUTunConnection::setEnabled(bool enabled) {
  assertPriorityQueue();
  if (enabled == enabled_) return;
  QLLog("%@ enabled state changed to %@ %@", identifier_, utunConnectionYesNo(enabled), "");
  enabled_ = enabled;
  // Stays true after a later disable, so from the first enable onwards the settings may change
  // only on the priority queue.
  everEnabled_ = everEnabled_ || enabled;
  if (enabled) {
    _startConnection();
  } else if (socketConnection_ && cbuuid_) {
    // A nearby device's socket is kept: suspended, and resumed by the next enable.
    const bool wasConnected = !connectionSuspended_;
    HVXUTunController::sharedInstance()->suspendSocketWithOptions(_nonThreadSafeSocketOptions());
    connectionSuspended_ = true;
    if (wasConnected) _connectivityChanged();
  } else {
    // Reached without a nearby device's UUID, or while the open has not answered yet; in the
    // second case there is no session to suspend, so the open itself is given up.
    _nonThreadSafeStopConnection();
  }
}

// Only the change from asleep to awake runs the pump, for messages that were not to wake the peer.
// The change to asleep is just recorded, and a repeated value does nothing.
void HVXUTunConnection::setIsPeerAwake(bool awake) {
  assertPriorityQueue();
  if (awake == isPeerAwake_) return;
  isPeerAwake_ = awake;
  if (awake && deliveryQueue_.count() != 0) {
    QLLog("%@ Peer awake state changed to YES with %lu pending messages (%lu sending). Kicking queue to service "
          "non-waking messages.",
          identifier_, deliveryQueue_.count(), sendingMessages_.size());
    _dequeueMessages();
  }
}

void HVXUTunConnection::setCbuuid(const std::optional<std::string>& cbuuid) {
  assertPriorityQueue();
  // The order of the tests matters: _isNearloPeer proves cbuuid_ holds a value before it is read.
  // A connection made without a UUID therefore never gains one here.
  if (!cbuuid || !_isNearloPeer() || *cbuuid == *cbuuid_) {
    QLLog("%@ ignoring cbuuid update from %@ to %@", identifier_, cbuuid_, cbuuid);
    return;
  }
  QLLog("%@ changing cbuuid from %@ to %@", identifier_, cbuuid_, cbuuid);
  // Stops before the new value is stored, because the close options carry cbuuid_ and must name
  // the flow that was opened. It also ends a suspended socket, so the start below opens a new one
  // instead of resuming.
  _nonThreadSafeStopConnection();
  cbuuid_ = cbuuid;
  if (enabled_) _startConnection();
}

// Takes effect at the next _startConnection; a link already asked for stays as it is.
void HVXUTunConnection::setIsAlwaysConnected(bool alwaysConnected) {
  assertPriorityQueue();
  isAlwaysConnected_ = alwaysConnected;
}

void HVXUTunConnection::setSupportsLegacyOTRSessionToken(bool supports) {
  assertConfigurable();
  supportsLegacyOTRSessionToken_ = supports;
}

void HVXUTunConnection::setMaxQueueSize(uint64_t bytes) {
  assertConfigurable();
  maxQueueSize_ = bytes;
}

void HVXUTunConnection::setSupportedMessageTypes(std::vector<int64_t> types) {
  assertConfigurable();
  supportedMessageTypes_ = std::move(types);
}

// Asserts the queue even before the first enable, unlike the setter, which may run elsewhere until
// then.
std::vector<int64_t> HVXUTunConnection::supportedMessageTypes() const {
  assertPriorityQueue();
  return supportedMessageTypes_;
}

// Held weakly, so the delegate must be owned elsewhere; once it has gone, reports are dropped
// silently.
void HVXUTunConnection::setDelegate(std::weak_ptr<HVXUTunConnectionDelegate> delegate) {
  assertConfigurable();
  delegate_ = std::move(delegate);
}


}  // namespace hvx::tunneldelivery
