/*
 * Runs the two timeouts of a local and remote candidate pair, and builds the texts that identify
 * and describe it. Both timers fire on the main queue, but a firing only posts a block to the
 * transport thread, which locks the pair weakly and changes its state there. The realloc timeout
 * clears a flag, while the session timeout runs a callback given at its start. A generation count
 * tells a current session firing from a stale one. The pair has to be owned by a shared_ptr,
 * because the timers reach it through weak_from_this.
 */
#include "HVXAgent/globallink/pairs/HVXStunCandidatePair.h"

#include <arpa/inet.h>

#include <cstdio>

#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kCandidatePairLog = OSLogHandleForTransportCategory("GL");

const void* candidatePairTimerPointer(const std::shared_ptr<platform::Timer>& timer) { return timer.get(); }

// Work a main-queue timer hands to the transport thread; nothing runs once the pair is gone.
template <typename Step>
void candidatePairOnTransport(std::weak_ptr<HVXStunCandidatePair> weak, Step step) {
  HVXTransportThreadAddBlock([weak = std::move(weak), step = std::move(step)](bool cancelled) mutable {
    if (cancelled) return;
    // The lock is taken on the transport thread, just before the step, so the pair stays alive
    // until the step returns.
    if (std::shared_ptr<HVXStunCandidatePair> pair = weak.lock()) step(*pair);
  });
}

}  // namespace

std::shared_ptr<HVXStunCandidatePair> HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
    std::shared_ptr<HVXStunCandidate> local, std::shared_ptr<HVXStunCandidate> remote, std::string sessionID) {
  // Shared ownership from the start lets weak_from_this work. Without an owner it would give an
  // empty pointer, and timer firings would find no pair.
  return std::make_shared<HVXStunCandidatePair>(std::move(local), std::move(remote), std::move(sessionID));
}

HVXStunCandidatePair::HVXStunCandidatePair(std::shared_ptr<HVXStunCandidate> local,
                                           std::shared_ptr<HVXStunCandidate> remote, std::string sessionID)
    : local_(std::move(local)), remote_(std::move(remote)), sessionID_(std::move(sessionID)) {}

HVXStunCandidatePair::~HVXStunCandidatePair() {
  // A released pair stops its timers; their handlers hold it weakly and find it gone.
  if (reallocTimer_) reallocTimer_->invalidate();
  if (sessionConnectedTimer_) sessionConnectedTimer_->invalidate();
}

// Setting true again during a wait restarts the full timeout, since the earlier timer is
// invalidated first. Setting false ends the wait and is harmless when none is running.
void HVXStunCandidatePair::setPendingRealloc(bool pendingRealloc) {
  pendingRealloc_ = pendingRealloc;
  if (pendingRealloc) {
    _startReallocTimer();
  } else {
    _stopReallocTimer();
  }
}

void HVXStunCandidatePair::_startReallocTimer() {
  if (reallocTimer_) reallocTimer_->invalidate();
  std::weak_ptr<HVXStunCandidatePair> weak = weak_from_this();
  reallocTimer_ = platform::Timer::start(platform::Queue::main(), kReallocTimeoutSeconds, kReallocTimeoutSeconds,
                                         [weak] {
                                           candidatePairOnTransport(weak, [](HVXStunCandidatePair& pair) {
                                             pair._handleReallocTimer();
                                           });
                                         });
  QLLog(kCandidatePairLog, "start realloc timer %p.", candidatePairTimerPointer(reallocTimer_));
}

void HVXStunCandidatePair::_handleReallocTimer() {
  // The flag clears at once; the timer itself is released later, by a block that goes through the
  // main queue and back to the transport thread.
  pendingRealloc_ = false;
  QLLog(kCandidatePairLog, "realloc timer %p fires, realloc timed out.", candidatePairTimerPointer(reallocTimer_));
  std::weak_ptr<HVXStunCandidatePair> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    candidatePairOnTransport(weak, [](HVXStunCandidatePair& pair) { pair._stopReallocTimer(); });
  });
}

void HVXStunCandidatePair::_stopReallocTimer() {
  if (!reallocTimer_) return;
  reallocTimer_->invalidate();
  // Logged before the reset, while the pointer still identifies the timer.
  QLLog(kCandidatePairLog, "stop realloc timer %p.", candidatePairTimerPointer(reallocTimer_));
  reallocTimer_.reset();
}

void HVXStunCandidatePair::startSessionConnectedTimerBlock(int32_t seconds, std::function<void()> block) {
  if (sessionConnectedTimer_) sessionConnectedTimer_->invalidate();
  // A firing of an earlier start already on its way to the transport thread finds another
  // generation and does nothing.
  const uint64_t generation = ++sessionConnectedGeneration_;
  // A restart drops the earlier callback without calling it.
  sessionConnectedTimeoutBlock_ = std::move(block);
  std::weak_ptr<HVXStunCandidatePair> weak = weak_from_this();
  sessionConnectedTimer_ =
      platform::Timer::start(platform::Queue::main(), seconds, seconds, [weak, generation] {
        candidatePairOnTransport(weak, [generation](HVXStunCandidatePair& pair) {
          pair.handleSessionConnectedTimer(generation);
        });
      });
  // The block pointer logged is the address of the member that holds the callback, or null when it
  // is empty. It shows whether a callback is set, not which one.
  QLLog(kCandidatePairLog, "start session connected timer %p, timeout %d sec, block %p.",
        candidatePairTimerPointer(sessionConnectedTimer_), seconds,
        static_cast<const void*>(sessionConnectedTimeoutBlock_ ? &sessionConnectedTimeoutBlock_ : nullptr));
}

// Runs on the transport thread with the generation captured when the timer was started, and acts
// only if no start or stop has happened since.
void HVXStunCandidatePair::handleSessionConnectedTimer(uint64_t generation) {
  if (generation != sessionConnectedGeneration_ || !sessionConnectedTimer_) return;
  QLLog(kCandidatePairLog, "session connected timer %p fired, block %p.", candidatePairTimerPointer(sessionConnectedTimer_),
        static_cast<const void*>(sessionConnectedTimeoutBlock_ ? &sessionConnectedTimeoutBlock_ : nullptr));
  // Moved out first because stopSessionConnectedTimer clears the member. The local copy also stays
  // valid if the callback starts the timer again and so replaces the member.
  std::function<void()> block = std::move(sessionConnectedTimeoutBlock_);
  // Stopped before the callback runs, so that a callback that starts the timer again keeps it.
  stopSessionConnectedTimer();
  // An empty callback is allowed; calling an empty std::function would throw.
  if (block) block();
}

void HVXStunCandidatePair::stopSessionConnectedTimer() {
  if (!sessionConnectedTimer_) return;
  sessionConnectedTimer_->invalidate();
  QLLog(kCandidatePairLog, "stop session connected timer %p, block %p.", candidatePairTimerPointer(sessionConnectedTimer_),
        static_cast<const void*>(sessionConnectedTimeoutBlock_ ? &sessionConnectedTimeoutBlock_ : nullptr));
  sessionConnectedTimer_.reset();
  // Releases whatever the callback captured, rather than holding it until the next start.
  sessionConnectedTimeoutBlock_ = nullptr;
  // Stopping counts as well: if a start took generation 5, the stop moves to 6 and the next start
  // takes 7, so a late firing carrying 5 matches neither.
  ++sessionConnectedGeneration_;
}

// Uses the same two addresses as isEqual, but adds the session ID, so equal pairs from different
// sessions have different tokens.
std::string HVXStunCandidatePair::candidatePairToken() const {
  return HVXCandidatePairTokenCreate(local_->address(), remote_->external(), sessionID_);
}

// One relay end is enough to make the whole pair a relay pair.
bool HVXStunCandidatePair::isRelayStunCandidatePair() const {
  return local_->isRelayStunCandidate() || remote_->isRelayStunCandidate();
}

// Session ID, channel number and state play no part. The relay flag is compared for the local end
// only.
bool HVXStunCandidatePair::isEqual(const HVXStunCandidatePair& other) const {
  return HVXSockAddrIsEqual(local_->address(), other.local_->address()) &&
         local_->isRelayStunCandidate() == other.local_->isRelayStunCandidate() &&
         HVXSockAddrIsEqual(remote_->external(), other.remote_->external());
}

const char* HVXStunCandidatePair::stateName(uint64_t state) {
  // The names are padded to nine characters so that log columns line up.
  static const char* const kNames[] = {"  Waiting", "  InProgs", "   Failed", "Succeeded",
                                       "Connected", "Discnting", " Discnted"};
  // The state is unsigned, so one upper bound covers all bad values: 4 gives "Connected", 7 gives
  // "  Unknown".
  return state < 7 ? kNames[state] : "  Unknown";
}

std::string HVXStunCandidatePair::description() const {
  char text[512];
  // snprintf cuts a longer text to 511 characters and a terminator. The temporary strings behind
  // the c_str() calls live until the call returns.
  std::snprintf(text, sizeof(text), "[%s(%s)-%s/%s/%s/%u/%s/%s/%u/(%04x)/%s]",
                HVXSockAddrText(local_->address()).c_str(), HVXSockAddrText(local_->external()).c_str(),
                HVXSockAddrText(remote_->external()).c_str(), HVXStunCandidate::typeName(local_->type()),
                HVXStunCandidate::radioAccessTechnologyName(local_->radioAccessTechnology()), local_->mtu(),
                HVXStunCandidate::typeName(remote_->type()),
                HVXStunCandidate::radioAccessTechnologyName(remote_->radioAccessTechnology()), remote_->mtu(),
                static_cast<unsigned>(ntohs(channelNumber_)), stateName(state_));
  return text;
}

// The order of the ends matters: swapping local and remote gives a different token.
std::string HVXCandidatePairTokenCreate(const sockaddr* local, const sockaddr* remote, const std::string& text) {
  return HVXSockAddrText(local) + "-" + HVXSockAddrText(remote) + "-" + text;
}

std::string HVXCandidatePairChannelKeyCreate(const sockaddr* local, const sockaddr* remote, uint16_t channelNumber) {
  char channel[8];
  // The channel number is held in network order, so ntohs makes the text the same on every host:
  // bytes 00 1A print as "001a". A 16-bit value needs at most four digits, which fit the buffer
  // with the terminator.
  std::snprintf(channel, sizeof(channel), "%04x", static_cast<unsigned>(ntohs(channelNumber)));
  return HVXSockAddrText(local) + "-" + HVXSockAddrText(remote) + "-" + channel;
}
