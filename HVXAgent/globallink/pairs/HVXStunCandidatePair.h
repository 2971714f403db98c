#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/globallink/candidates/HVXStunCandidate.h"
#include "platform/value/Data.h"

namespace platform {
class Timer;
}

// One local-remote path of a global link and what the link tracks for it. The pair decides
// nothing; the link sets and reads its fields on the transport thread. Its two timers run on
// the main queue and hand their work to the transport thread; they hold the pair weakly, so a
// released pair stops them and no timer work runs after it is gone.
class HVXStunCandidatePair : public std::enable_shared_from_this<HVXStunCandidatePair> {
 public:
  enum : uint64_t {
    kStateWaiting = 0,
    kStateInProgress = 1,
    kStateFailed = 2,
    kStateSucceeded = 3,
    kStateConnected = 4,
    kStateDisconnecting = 5,
    kStateDisconnected = 6,
  };
  static constexpr double kReallocTimeoutSeconds = 5;

  static std::shared_ptr<HVXStunCandidatePair> candidatePairWithLocalCandidateRemoteCandidateSessionID(
      std::shared_ptr<HVXStunCandidate> local, std::shared_ptr<HVXStunCandidate> remote, std::string sessionID);
  HVXStunCandidatePair(std::shared_ptr<HVXStunCandidate> local, std::shared_ptr<HVXStunCandidate> remote,
                       std::string sessionID);
  ~HVXStunCandidatePair();
  HVXStunCandidatePair(const HVXStunCandidatePair&) = delete;
  HVXStunCandidatePair& operator=(const HVXStunCandidatePair&) = delete;

  uint64_t state() const { return state_; }
  void setState(uint64_t state) { state_ = state; }
  const std::shared_ptr<HVXStunCandidate>& local() const { return local_; }
  const std::shared_ptr<HVXStunCandidate>& remote() const { return remote_; }
  const std::shared_ptr<HVXStunCandidate>& relayRemote() const { return relayRemote_; }
  void setRelayRemote(std::shared_ptr<HVXStunCandidate> relayRemote) { relayRemote_ = std::move(relayRemote); }
  const std::string& sessionID() const { return sessionID_; }
  const std::optional<hvx::Data>& relaySessionToken() const { return relaySessionToken_; }
  void setRelaySessionToken(std::optional<hvx::Data> token) { relaySessionToken_ = std::move(token); }
  const std::optional<hvx::Data>& relaySessionKey() const { return relaySessionKey_; }
  void setRelaySessionKey(std::optional<hvx::Data> key) { relaySessionKey_ = std::move(key); }
  // Network byte order: the channel's two wire bytes as they lie in memory.
  uint16_t channelNumber() const { return channelNumber_; }
  void setChannelNumber(uint16_t channelNumber) { channelNumber_ = channelNumber; }
  int8_t linkID() const { return linkID_; }
  void setLinkID(int8_t linkID) { linkID_ = linkID; }
  bool isNominated() const { return isNominated_; }
  void setIsNominated(bool value) { isNominated_ = value; }
  bool isActive() const { return isActive_; }
  void setIsActive(bool value) { isActive_ = value; }
  bool isAcceptedRelaySession() const { return isAcceptedRelaySession_; }
  void setIsAcceptedRelaySession(bool value) { isAcceptedRelaySession_ = value; }
  bool hbStarted() const { return hbStarted_; }
  void setHbStarted(bool value) { hbStarted_ = value; }
  // Adds one and returns the new value: 1 first, 0 after 65535.
  uint16_t hbCounter() { return ++hbCounter_; }
  double lastIncomingPacketTime() const { return lastIncomingPacketTime_; }
  void setLastIncomingPacketTime(double time) { lastIncomingPacketTime_ = time; }
  double lastOutgoingPacketTime() const { return lastOutgoingPacketTime_; }
  void setLastOutgoingPacketTime(double time) { lastOutgoingPacketTime_ = time; }
  bool recvSKEData() const { return recvSKEData_; }
  void setRecvSKEData(bool value) { recvSKEData_ = value; }
  bool sentSKEData() const { return sentSKEData_; }
  void setSentSKEData(bool value) { sentSKEData_ = value; }
  bool recvDisconnected() const { return recvDisconnected_; }
  void setRecvDisconnected(bool value) { recvDisconnected_ = value; }
  bool recvDisconnectedAck() const { return recvDisconnectedAck_; }
  void setRecvDisconnectedAck(bool value) { recvDisconnectedAck_ = value; }

  bool pendingRealloc() const { return pendingRealloc_; }
  // Stores the flag; YES starts the realloc timer (5 s, then every 5 s: the first firing clears
  // the flag on the transport thread and stops the timer), NO stops it. Transport thread.
  void setPendingRealloc(bool pendingRealloc);
  bool reallocTimerRunning() const { return reallocTimer_ != nullptr; }

  // Starts (or restarts, dropping the earlier callback) the session-connected timer; when it
  // fires the callback runs once on the transport thread and the timer stops.
  void startSessionConnectedTimerBlock(int32_t seconds, std::function<void()> block);
  void stopSessionConnectedTimer();
  bool sessionConnectedTimerRunning() const { return sessionConnectedTimer_ != nullptr; }

  // HVXCandidatePairTokenCreate of the local address, the remote external address and the ID.
  std::string candidatePairToken() const;
  bool isRelayStunCandidatePair() const;
  // Equal local addresses, equal relay-ness of the local candidates and equal remote external
  // addresses.
  bool isEqual(const HVXStunCandidatePair& other) const;
  std::string description() const;
  static const char* stateName(uint64_t state);

 private:
  void _startReallocTimer();
  void _handleReallocTimer();
  void _stopReallocTimer();
  void handleSessionConnectedTimer(uint64_t generation);

  uint64_t state_ = kStateWaiting;
  std::shared_ptr<HVXStunCandidate> local_;
  std::shared_ptr<HVXStunCandidate> remote_;
  std::shared_ptr<HVXStunCandidate> relayRemote_;
  std::string sessionID_;
  std::optional<hvx::Data> relaySessionToken_;
  std::optional<hvx::Data> relaySessionKey_;
  uint16_t channelNumber_ = 0;
  int8_t linkID_ = 0;
  bool isNominated_ = false;
  bool isActive_ = false;
  bool isAcceptedRelaySession_ = false;
  bool hbStarted_ = false;
  uint16_t hbCounter_ = 0;
  double lastIncomingPacketTime_ = 0;
  double lastOutgoingPacketTime_ = 0;
  bool recvSKEData_ = false;
  bool sentSKEData_ = false;
  bool pendingRealloc_ = false;
  bool recvDisconnected_ = false;
  bool recvDisconnectedAck_ = false;
  std::shared_ptr<platform::Timer> reallocTimer_;
  std::shared_ptr<platform::Timer> sessionConnectedTimer_;
  std::function<void()> sessionConnectedTimeoutBlock_;
  uint64_t sessionConnectedGeneration_ = 0;
};

// "%@-%@-%@": the two addresses as HVXSockAddrToString writes them and the string.
std::string HVXCandidatePairTokenCreate(const sockaddr* local, const sockaddr* remote, const std::string& text);
// "%@-%@-%04x": the two addresses and the channel number (given in network order) in host order.
std::string HVXCandidatePairChannelKeyCreate(const sockaddr* local, const sockaddr* remote, uint16_t channelNumber);
