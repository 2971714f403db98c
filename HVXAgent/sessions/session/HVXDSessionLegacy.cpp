// A legacy session's conference connection: its start and stop, the E000 frames between the
// conference and the client's raw socket with their packet transform, audio and muting, and the
// engine's errors.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/LegacyFrames.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::sessions {

namespace {

const char* sessionLegacyYesNo(bool value) { return value ? "YES" : "NO"; }

// Used only in log lines, to recognise a payload without printing it. std::hash promises equal
// results only within one run of a program, so values from two devices or two runs need not match.
uint64_t sessionLegacyHash(const uint8_t* bytes, size_t length) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

}  // namespace

// The connection gets only a weak reference back to the session that owns it. weak_from_this is
// empty until a shared_ptr owns the session, so this must not be called from a constructor.
void HVXDSession::createLegacyConnection() {
  connection_ = hvx::_HVXSessionConnection::initWithQueue(std::nullopt);
  connection_->setDelegate(weak_from_this());
}

// The delegate is removed before the reference is dropped, so a connection that someone else still
// holds can no longer report to this session. A second call finds no connection and does nothing.
void HVXDSession::_cleanupSessionConnection() {
  if (!connection_) return;
  hvx::logDefault(kSessionLog, "%s: session %@ connection %p", "-[HVXDSession _cleanupSessionConnection]", uniqueID_,
                  static_cast<const void*>(connection_.get()));
  connection_->setDelegate({});
  connection_.reset();
}

// The weak reference is locked only on the main queue, so a session that goes away while the error
// waits there is simply skipped.
hvx::_HVXSessionConnection::ErrorHandler HVXDSession::legacyStartErrorHandler() {
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  // The connection calls it on its own queue; the session is used on main.
  return [weak](const std::optional<HVXError>& error) {
    platform::Queue::main().async([weak, error]() {
      if (std::shared_ptr<HVXDSession> self = weak.lock()) self->_handleConfluoError(error);
    });
  };
}

// Builds the packet transform from the key material, the role and the SSRC and sequence values of
// both directions. The last argument is true from peer version 2 on and false for version 1. A
// missing factory or transform yields -1 and takes the same failure path as a setup error.
bool HVXDSession::setUpLegacyPacketTransform(bool initiatorRole) {
  std::shared_ptr<HVXSessionPacketTransforms> transforms = HVXSessionPacketTransforms::sharedInstance();
  encryptionState_ = transforms ? transforms->makeTransform() : nullptr;
  const int32_t result =
      encryptionState_ ? encryptionState_->setUp(keyMaterial_, initiatorRole, SSRCSend_, seqSendStart_, SSRCRecv_,
                                                 seqRecvStart_, peerProtocolVersion_ > 1)
                       : -1;
  // Wiped whether or not the setup worked, so the material serves one attempt. Another call needs
  // fresh bytes in keyMaterial_ first, or it would set up from zeros.
  std::fill(keyMaterial_.begin(), keyMaterial_.end(), 0);
  encryptionInitialized_ = result == HVXSessionPacketTransform::kOK;
  if (!encryptionInitialized_) {
    hvx::logWarning(kSessionLog, "Setting up the packet transform failed (%d)", static_cast<int64_t>(result));
    // Keeps the flag and the pointer in step: after a failure the flag is false and there is no
    // transform.
    encryptionState_.reset();
  }
  return encryptionInitialized_;
}

// ---- the connection's reports ----

void HVXDSession::connectionDidStartError(const std::shared_ptr<hvx::_HVXSessionConnection>&, bool started,
                                          const std::optional<HVXError>& error) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "%@ session did start %@ with error %@", uniqueID_, sessionLegacyYesNo(started),
                  error ? error->description() : std::string("(null)"));
  _clearAllTimers();
  if (started) {
    const std::string uniqueID = uniqueID_;
    tellSessionClients(kHVXSessionEntitlement, [&uniqueID](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
      clients->sessionStarted(uniqueID);
    });
    state_ = kStateStarted;
    startDate_ = platform::Clock::now();
  } else {
    if (isLegacy_) _handleConfluoError(error);
    _notifyClientsSessionStopped();
  }
  submitQMTMetricsForHVXSessionConnected();
}

void HVXDSession::connectionDidStopError(const std::shared_ptr<hvx::_HVXSessionConnection>&,
                                         const std::optional<HVXError>& error) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "%@ session did stop with error %@", uniqueID_,
                  error ? error->description() : std::string("(null)"));
  if (error) _handleConfluoError(error);
  _cleanupSessionConnection();
  // The engine also reports the stop a finished session asked for: its end already stands.
  if (state_ == kStateEnded) return;
  _endSessionWithReason(12);
}

// Stores the latest error for the session, replacing the one before. An empty error is stored as
// well and so clears an earlier one, which is why the stop report calls this only when it has an
// error. In the two states tested here nothing is stored.
void HVXDSession::_handleConfluoError(const std::optional<HVXError>& error) {
  hvx::logDefault(kSessionLog, "Session: %@ received error: %@", uniqueID_,
                  error ? error->description() : std::string("(null)"));
  if (state_ == kStateNewIncoming || state_ == 0) {
    hvx::logDefault(kSessionLog, "Ignoring error, we're already dead anyway!");
    return;
  }
  error_ = error;
}

// ---- frames ----

void HVXDSession::connectionReceivedData(const std::shared_ptr<hvx::_HVXSessionConnection>&, const hvx::Data& data) {
  platform::assertMainQueue();
  if (!baseSocketPairConnection_) return;
  if (!encryptionInitialized_ || !encryptionState_) {
    baseSocketPairConnection_->sendData(data);
    return;
  }
  hvx::Data payload;
  uint16_t marker = 0;
  int32_t result = 0;
  switch (openLegacyFrame(data, *encryptionState_, payload, marker, result)) {
    case LegacyFrameVerdict::tooLong:
      hvx::logWarning(kSessionLog, "Data size is bigger than %d, ending call...",
                      static_cast<int64_t>(kLegacyMaxFrameLength));
      _endSessionWithReason(kEndReasonLegacyReceiveFailed);
      return;
    case LegacyFrameVerdict::tooShort:
      hvx::logWarning(kSessionLog, "Data size is too small, ending call...");
      _endSessionWithReason(kEndReasonLegacyReceiveFailed);
      return;
    case LegacyFrameVerdict::wrongMarker:
      hvx::logWarning(kSessionLog, "Magic number doesn't match 0x%04x, ignoring...", static_cast<uint64_t>(marker));
      return;
    case LegacyFrameVerdict::transformError:
      hvx::logWarning(kSessionLog, "Stream decryption transform error %d", static_cast<int64_t>(result));
      return;
    case LegacyFrameVerdict::deliver:
      break;
  }
  hvx::logDefault(kSessionLog, "Received data Marquen -> Daemon  (after decrypt data hash: %lu)  (length: %lu)",
                  sessionLegacyHash(payload.data(), payload.size()), static_cast<uint64_t>(payload.size()));
  baseSocketPairConnection_->sendData(payload);
}

void HVXDSession::connectionDidReceiveData(const std::shared_ptr<HVXBaseSocketPairConnection>&, const hvx::Data& data) {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "Sending data Daemon -> Marquen  (before encrypt data hash: %lu seq: %u)  (length: %lu)",
                  sessionLegacyHash(data.data(), data.size()), static_cast<uint64_t>(seqSend_),
                  static_cast<uint64_t>(data.size()));
  if (!connection_) return;
  if (!encryptionInitialized_ || !encryptionState_) {
    connection_->sendData(data);
    return;
  }
  hvx::Data frame;
  int32_t result = 0;
  if (!sealLegacyFrame(data, seqSend_, *encryptionState_, frame, result)) {
    hvx::logWarning(kSessionLog, "Stream encryption transform error %d", static_cast<int64_t>(result));
    _endSessionWithReason(kEndReasonLegacySendFailed);
    return;
  }
  seqSend_ = static_cast<uint16_t>(seqSend_ + 1);
  connection_->sendData(frame);
}

// ---- audio and muting ----

void HVXDSession::setAudioEnabled(bool enabled) {
  platform::assertMainQueue();
  if (!isLegacy_) return;
  hvx::logDefault(kSessionLog, "Enabling audio ? %@", sessionLegacyYesNo(enabled));
  if (connection_) connection_->setAudioEnabled(enabled);
  const bool current = connection_ && connection_->getAudioEnabled();
  const std::string uniqueID = uniqueID_;
  tellSessionClients(kHVXSessionEntitlement, [&uniqueID, current](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionAudioEnabled(uniqueID, current);
  });
}

void HVXDSession::setMuted(bool muted) {
  platform::assertMainQueue();
  if (!isLegacy_) return;
  hvx::logDefault(kSessionLog, "Muting ? %@", sessionLegacyYesNo(muted));
  if (connection_) connection_->setMuted(muted);
  const bool current = connection_ && connection_->muted();
  const std::string uniqueID = uniqueID_;
  tellSessionClients(kHVXSessionEntitlement, [&uniqueID, current](const std::shared_ptr<HVXDaemonListenerProtocol>& clients) {
    clients->sessionMuted(uniqueID, current);
  });
}

// ---- the client's raw socket ----

void HVXDSession::startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool) {
  platform::assertMainQueue();
  if (!isLegacy_) {
    if (socketDescriptor >= 1) ::close(socketDescriptor);
    return;
  }
  if (baseSocketPairConnection_) {
    hvx::logWarning(kSessionLog, "%s - We're already listening on socket %d", "HVXDSession",
                    static_cast<int64_t>(baseSocketPairConnection_->socket()));
    // The refused descriptor is closed rather than left open in the daemon.
    if (socketDescriptor >= 0) ::close(socketDescriptor);
    return;
  }
  hvx::logDefault(kSessionLog, "Starting to listen on raw client socket %d", static_cast<int64_t>(socketDescriptor));
  baseSocketPairConnection_ =
      HVXBaseSocketPairConnection::initWithSocketQueueDelegate(socketDescriptor, platform::Queue::main(), weak_from_this());
}

// The connection is told to end before the reference is dropped, since another holder could keep
// the object alive. Once this is done, a new client socket can be attached.
void HVXDSession::_cleanupSocketPairConnection() {
  if (baseSocketPairConnection_) baseSocketPairConnection_->endSession();
  baseSocketPairConnection_.reset();
}

}  // namespace hvx::sessions
