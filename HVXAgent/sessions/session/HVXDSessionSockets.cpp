// The session's sockets through the tunnel controller: their options, the opens (the main socket
// and the extra ones the client asked for), the start once all are open with the descriptor
// handed to the clients, the close, and the transport thread's real-time mode meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

constexpr int64_t kSessionSocketsLegacyPriority = 200;
// Legacy sessions ask the tunnel for 200 and the others for 800, chosen by isLegacy_ while the
// options are built.
constexpr int64_t kSessionSocketsPriority = 800;
constexpr uint32_t kSessionSocketsOpenFailedReason = 10;
// Delay of the first packet-loss check after a start. Later delays are worked out by
// _checkPacketLossTime from the time of the last packet.
constexpr double kSessionSocketsPacketLossSeconds = 15;

// The push topic of the account's service, or none.
std::optional<std::string> sessionSocketsTopic(const std::string& accountID) {
  // Each step of the walk from registry to account to service may come back null. A gap anywhere
  // gives nullopt, and the start broadcast then carries no topic.
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID) : nullptr;
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  if (!service) return std::nullopt;
  return service->pushTopic();
}

// Walks the same path as the topic lookup. When it finds no service, the socket options simply
// lack their "service" entry.
std::optional<std::string> sessionSocketsServiceIdentifier(const std::string& accountID) {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID) : nullptr;
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  if (!service) return std::nullopt;
  return service->identifier();
}

}  // namespace

// These options name a socket both when it is opened and when it is closed. closeSocketToDevice
// builds them afresh from the current fields, while a completion reuses the dictionary it was
// opened with, so a change to a key here affects both directions.
hvx::ValueDictionary HVXDSession::__socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix(
    const std::string& device, const std::optional<std::string>& deviceUniqueID,
    const std::optional<hvx::Data>& /*pushToken*/, const std::optional<std::string>& connectionSuffix) const {
  hvx::ValueDictionary options;
  options.set("account", hvx::Value(std::string(HVXOpenSocketOptionAccountDefault)));
  if (std::optional<std::string> service = sessionSocketsServiceIdentifier(accountID_)) {
    options.set("service", hvx::Value(*service));
  }
  if (!uniqueID_.empty()) {
    // The suffix tells the sockets of one session apart: for a uniqueID_ of "S" the main stream is
    // "S" and the first extra one is "S-0". Opening and closing must form the suffix the same way.
    options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(uniqueID_ + connectionSuffix.value_or("")));
  }
  if (!device.empty()) options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(device));
  // Both conditions are needed: the flag alone adds nothing while no accepted device ID is known.
  if (remoteUseCloudPairedControlChannel_ && deviceUniqueID) {
    options.set(std::string(HVXOpenSocketOptionDeviceUniqueIDKey), hvx::Value(*deviceUniqueID));
  }
  options.set(std::string(HVXOpenSocketOptionPriorityKey),
              hvx::Value(isLegacy_ ? kSessionSocketsLegacyPriority : kSessionSocketsPriority));
  options.set(std::string(HVXOpenSocketOptionPhoneCallKey), hvx::Value(true));
  if (peerProtocolVersion_ >= 2) options.set(std::string(HVXOpenSocketOptionSRTPProtocolVersionKey), hvx::Value(int64_t{1}));
  // Only transport type 0 names a protocol; for other values the key is left out.
  if (transportType_ == 0) options.set("protocol", hvx::Value(std::string("udp")));
  if (disableEncryption_) options.set(std::string(HVXOpenSocketOptionEncryptionMethodKey), hvx::Value(int64_t{1}));
  hvx::logDefault(kSessionLog, "Made options to open socket %@", hvx::Value(options));
  return options;
}

// Takes extraConnectionsLock_ itself, so a caller must not already hold that mutex, which is not
// recursive.
size_t HVXDSession::extraConnectionsCount() const {
  std::lock_guard<std::mutex> lock(extraConnectionsLock_);
  return extraConnections_.size();
}

void HVXDSession::openSocketToDevice(const std::string& device) {
  platform::assertMainQueue();
  if (shouldAssertRealTimeMode_ && !assertedRealTimeMode_) {
    assertedRealTimeMode_ = true;
    HVXTransportThreadAddBlock([](bool cancelled) {
      if (!cancelled) HVXTransportThreadAssertRealTimeMode(true);
    });
  }
  hvx::logDefault(kSessionLog, "openSocketToDevice deviceID %@, _useTXDirectly %@, _isPellux %@", device,
                  useTXDirectly_ ? "YES" : "NO", clientType_ == kClientTypeCalling ? "YES" : "NO");
  if (clientType_ == kClientTypeCalling || useTXDirectly_) {
    _clearTimersForClientChannelStart();
    sessionStartWithSocketDescriptor(-1);
    return;
  }
  hvx::logDefault(kSessionLog, "open socket for session");
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) return;
  const std::optional<std::string> deviceUniqueID = _acceptedDeviceUniqueID();
  const std::optional<hvx::Data> pushToken = _acceptedDeviceToken();
  const std::weak_ptr<HVXDSession> weak = weak_from_this();
  // A completion is told which socket it is: -1 the main one, else the extra socket's index.
  auto open = [&](int64_t index) {
    const std::optional<std::string> suffix =
        index < 0 ? std::nullopt : std::optional<std::string>("-" + std::to_string(index));
    hvx::ValueDictionary options =
        __socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix(device, deviceUniqueID, pushToken, suffix);
    tunnel->openSocketWithOptionsQueueCompletionHandler(
        options, platform::Queue::main(),
        [weak, index, options](const std::optional<std::string>&, uint64_t, const std::optional<::HVXUTunController::UUIDBytes>&,
                               uint16_t, int socket, const std::optional<HVXError>& error) {
          std::shared_ptr<HVXDSession> session = weak.lock();
          if (!session) {
            if (socket >= 0) ::close(socket);
            return;
          }
          session->socketOpened(index, options, socket, error);
        });
  };
  open(-1);
  if (connectionCountHint_ > 1) {
    extraConnectionCount_ = connectionCountHint_ - 1;
    for (uint64_t i = 0; i < extraConnectionCount_; ++i) open(static_cast<int64_t>(i));
  }
}

// Called once for each finished open. The ended state is tested before the error, so a failure
// that arrives after the end cannot end the session again and replace its reason with 10.
void HVXDSession::socketOpened(int64_t index, const hvx::ValueDictionary& options, int socket,
                               const std::optional<HVXError>& error) {
  if (index < 0) {
    hvx::logDefault(kSessionLog, "Open socket for session complete (socket: %d) (error: %@)", socket,
                    error ? error->description() : std::string("(null)"));
  } else {
    hvx::logDefault(kSessionLog, "Open socket for session complete (extra #%d) (socket: %d) (error: %@)",
                    static_cast<int>(index), socket, error ? error->description() : std::string("(null)"));
  }
  if (state_ == kStateEnded) {
    // The session ended while the socket was being opened: its flow and descriptor go, nothing
    // is handed over.
    hvx::logDefault(kSessionLog, "Session %@ already ended, closing the socket it opened", uniqueID_);
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      tunnel->closeSocketWithOptions(options);
    }
    if (socket >= 0) closeSocketsOnTransportThread({socket});
    return;
  }
  // One failed socket, main or extra, ends the whole session. Descriptors stored by earlier
  // completions are closed in the teardown, and completions still to come find kStateEnded and
  // close their own.
  if (socket < 0 || error) {
    if (socket >= 0) closeSocketsOnTransportThread({socket});
    _clearAllTimers();
    _endSessionWithReason(kSessionSocketsOpenFailedReason);
    return;
  }
  // From here the session owns the descriptor, until closeSocketToDevice collects it from one of
  // these two places.
  if (index < 0) {
    socketDescriptor_ = socket;
  } else {
    std::lock_guard<std::mutex> lock(extraConnectionsLock_);
    extraConnections_[static_cast<uint64_t>(index)] = socket;
  }
  // The opens may finish in any order, so each success asks whether it was the last one awaited.
  checkAndCallSessionStart();
}

void HVXDSession::checkAndCallSessionStart() {
  // With 2 extra sockets expected, the main one plus extra 0 gives 1 < 2 and returns; extra 1
  // makes it 2 and lets the start go on.
  if (extraConnectionCount_ != 0 && extraConnectionsCount() < extraConnectionCount_) return;
  // -1 stands for no main socket yet. The extra sockets may all be open before it.
  if (socketDescriptor_ == -1) return;
  _clearAllTimers();
  sessionStartWithSocketDescriptor(socketDescriptor_);
}

// True for sessions that start on the client's channel, without a tunnel socket, but still depend
// on a global link. Legacy sessions and those with the default paired device are excluded.
bool HVXDSession::_startsOnClientChannelThroughRelay() const {
  return (clientType_ == kClientTypeCalling || useTXDirectly_) && enableTrexa_ && !isLegacy_ &&
         !isWithDefaultPairedDevice();
}

void HVXDSession::_clearTimersForClientChannelStart() {
  // The hand-over to the client comes before the relay connects (at the accept, or at the peer's
  // ACCEPT): until the global link connects, the connection deadline is all that ends a session
  // whose allocation or link never comes.
  if (_startsOnClientChannelThroughRelay() && !globalLinkConnected_) {
    // connectionTimerCleared_ keeps its value here, so a connection timer that is armed can still
    // end the session with reason 6.
    _clearAllTimersButConnection();
    return;
  }
  _clearAllTimers();
}

void HVXDSession::sessionStartWithSocketDescriptor(int socketDescriptor) {
  platform::assertMainQueue();
  // Some callers start the session straight from the accept, with its connection timer armed;
  // it goes here, unless the session still waits for its global link.
  _clearTimersForClientChannelStart();
  if (!sessionStartedCalled_ && !connectionTimerCleared_.load()) {
    hvx::logDefault(kSessionLog, "Session %@ keeps its connection timeout until its global link connects", uniqueID_);
  }
  if (_supportsReinitiate()) _setPacketLossTimer(kSessionSocketsPacketLossSeconds);
  if (sessionStartedCalled_) return;
  sessionStartedCalled_ = true;
  hvx::logDefault(kSessionLog, "sessionStartWithSocketDescriptor socketDescriptor %d", socketDescriptor);
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(true);
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  ::HVXDaemon::EventProxy proxy =
      daemon ? daemon->broadcasterForTopicEntitlementCommandMessageContext(
                   sessionSocketsTopic(accountID_), std::string(kHVXSessionPrivateEntitlement), std::nullopt, context)
             : nullptr;
  if (proxy) {
    hvx::ValueDictionary objectContext;
    if (!uniqueID_.empty()) objectContext.set("sessionID", hvx::Value(uniqueID_));
    objectContext.set("object-type", hvx::Value(std::string("session-device-socket")));
    // The clients get their own copy of the descriptor; the session keeps its socket.
    hvx::UniqueFd object(socketDescriptor >= 0 ? ::fcntl(socketDescriptor, F_DUPFD_CLOEXEC, 0) : -1);
    proxy->braskObjectObjectContext(std::move(object), objectContext);
  }
  state_ = kStateStarted;
  startDate_ = platform::Clock::now();
  submitQMTMetricsForHVXSessionConnected();
}

void HVXDSession::_checkAndUnassertRealTimeMode() {
  // A teardown can call closeSocketToDevice several times; the flag lets only the first call post
  // the request that turns the mode off.
  if (!assertedRealTimeMode_) return;
  assertedRealTimeMode_ = false;
  HVXTransportThreadAddBlock([](bool cancelled) {
    if (!cancelled) HVXTransportThreadAssertRealTimeMode(false);
  });
}

void HVXDSession::closeSocketToDevice(const std::string& device) {
  platform::assertMainQueue();
  _checkAndUnassertRealTimeMode();
  if (!useTXDirectly_) {
    hvx::logDefault(kSessionLog, "Closing socket for session");
    std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
    const std::optional<std::string> deviceUniqueID = _acceptedDeviceUniqueID();
    const std::optional<hvx::Data> pushToken = _acceptedDeviceToken();
    if (tunnel) {
      tunnel->closeSocketWithOptions(
          __socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix(device, deviceUniqueID, pushToken, std::nullopt));
    }
    if (connectionCountHint_ > 1) {
      extraConnectionCount_ = connectionCountHint_ - 1;
      for (uint64_t i = 0; i < extraConnectionCount_ && tunnel; ++i) {
        tunnel->closeSocketWithOptions(__socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix(
            device, deviceUniqueID, pushToken, "-" + std::to_string(i)));
      }
    }
    std::vector<int> descriptors;
    {
      std::lock_guard<std::mutex> lock(extraConnectionsLock_);
      for (const auto& [index, descriptor] : extraConnections_) descriptors.push_back(descriptor);
      extraConnections_.clear();
    }
    if (socketDescriptor_ != -1) descriptors.push_back(socketDescriptor_);
    socketDescriptor_ = -1;
    if (!descriptors.empty()) closeSocketsOnTransportThread(std::move(descriptors));
  }
  _notifyClientsSessionStopped();
}

void HVXDSession::_cleanupTrexaSession() {
  // The session's own sockets go first, then the link is disconnected, and only its completion
  // stops the link.
  closeSocketToDevice(uniqueID_);
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) return;
  // The completion works from this copy of the ID and so does not need the session to be alive.
  const std::string uniqueID = uniqueID_;
  tunnel->disconnectGlobalLinkCompletionHandler(uniqueID, [uniqueID](const std::optional<HVXError>& error) {
    // An error is only logged; stopGlobalLink is called either way.
    if (error) hvx::logDefault(kSessionLog, "disconnectGlobalLink failed with error %@", error->description());
    if (std::shared_ptr<::HVXUTunController> current = ::HVXUTunController::sharedInstance()) {
      current->stopGlobalLink(uniqueID);
    }
  });
}

}  // namespace hvx::sessions
