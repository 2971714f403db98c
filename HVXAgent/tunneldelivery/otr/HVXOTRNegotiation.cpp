// The OTR controller's negotiation with the default paired device: starting, processing the
// paired device's packets, suspending and resuming, and the back-off of restarts after failures.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/QLTimer.h"

namespace hvx::tunneldelivery {
namespace {

constexpr hvx::LogHandle kOTRNegotiationLog = OSLogHandleForTransportCategory("OTRController");
// The top bit of a negotiation count tells who sent the packet: the initiating side sets it, the
// answering side sends the count with it cleared. Count 5 goes out as 0x80000005 and its answer
// comes back as 0x00000005, which leaves 31 bits for the number itself.
constexpr uint32_t kOTRNegotiationInitiatorBit = 0x80000000u;
// Session creation that fails with this code suspends the token; other creation errors go to the
// back-off in _restartNegotiationAfterFailure.
constexpr int64_t kOTRNegotiationClassLockedCode = -25308;
constexpr int32_t kOTRNegotiationClassUnavailable = 1;

// Eight hex digits and the terminator take 9 of the 16 bytes. The initiator bit shows up as a
// leading 8 or higher: 0x80000005 prints as "80000005", its answer as "00000005".
std::string otrNegotiationCountText(uint32_t count) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", count);
  return text;
}

const char* otrNegotiationYesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

std::shared_ptr<HVXOTRNegotiationChannel> HVXOTRController::negotiationChannel() const {
  return environment_.negotiationChannel;
}

// Runs the work at the priority held in the token's second component, or inline on the caller's
// thread when there is no encryption controller. Because of the inline case, callers must not hold
// lock_: the negotiation steps take it themselves.
void HVXOTRController::_performOnEncryptionQueue(const std::string& token, std::function<void()> work) {
  if (std::shared_ptr<::HVXEncryptionController> encryption = ::HVXEncryptionController::sharedInstance()) {
    encryption->performBlockPriority(std::move(work), HVXOTRPriorityFromToken(token));
  } else {
    work();
  }
}

// A token with the topic "hvxotr" carries its class in its third component, so "hvxotr-200-1-x"
// gives 1. Other topics are looked up through the environment. Both callers treat an empty result
// as the end of the work: they send nothing and schedule no restart.
std::optional<uint32_t> HVXOTRController::_dataProtectionClassOfToken(const std::string& token) {
  const std::optional<std::string> topic = HVXOTRTopicFromToken(token);
  if (topic && *topic == "hvxotr") {
    const int32_t dataProtectionClass = HVXOTRDataProtectionClassFromToken(token);
    // Checked while still signed, since a negative value cast to uint32_t would turn into a huge
    // class number.
    if (dataProtectionClass < 0 || dataProtectionClass > 2) {
      QLLog(kOTRNegotiationLog, "Invalid data protection class for token %@", token);
      return std::nullopt;
    }
    return static_cast<uint32_t>(dataProtectionClass);
  }
  std::optional<uint32_t> dataProtectionClass;
  // A malformed token, an unset lookup and an unknown topic all leave the result empty and end in
  // the same log line.
  if (topic && environment_.dataProtectionClassOfTopic) dataProtectionClass = environment_.dataProtectionClassOfTopic(*topic);
  if (!dataProtectionClass) QLLog(kOTRNegotiationLog, "Failed to find service for token %@", token);
  return dataProtectionClass;
}

std::shared_ptr<CRNFullIdentity> HVXOTRController::_ownIdentityForClass(uint32_t dataProtectionClass) {
  return environment_.ownIdentityForClass ? environment_.ownIdentityForClass(dataProtectionClass) : nullptr;
}

std::shared_ptr<CRNOTRSession> HVXOTRController::_createSession(const std::shared_ptr<CRNFullIdentity>& own,
                                                                const std::shared_ptr<CRNPublicIdentity>& peer,
                                                                CRNError* error) {
  // A creation function in the environment replaces the library call. Either way the caller reads
  // error.code after a null result to choose between suspending and restarting.
  if (environment_.createSession) return environment_.createSession(own, peer, error);
  return CRNFullIdentityCreateOTRSessionWithFlags(own, peer, 2, error);
}

// ---- starting ----

void HVXOTRController::startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
    const std::string& deviceID, const std::string& token, bool reset, std::function<void(int32_t)> errorHandler) {
  // The queued work holds only a weak reference, so it does not keep the controller alive; if the
  // controller is gone by then, the start is silently dropped.
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  _performOnEncryptionQueue(token, [weak, deviceID, token, reset, errorHandler = std::move(errorHandler)] {
    if (std::shared_ptr<HVXOTRController> self = weak.lock()) {
      self->_onQueueStartOTRNegotiation(deviceID, token, reset, errorHandler);
    }
  });
}

void HVXOTRController::_onQueueStartOTRNegotiation(const std::string& deviceID, const std::string& token, bool reset,
                                                   const std::function<void(int32_t)>& errorHandler) {
  // The steps run from cheap refusals to real work: class, own identity, peer key, then either a
  // restart of the existing session or the creation of a new one. A missing identity or peer key
  // suspends the token, because a timed retry would not supply it.
  const std::optional<uint32_t> dataProtectionClass = _dataProtectionClassOfToken(token);
  if (!dataProtectionClass) return;
  const std::string className = HVXDataProtectionClassStringFromDataProtectionClass(*dataProtectionClass);
  std::shared_ptr<CRNFullIdentity> own = _ownIdentityForClass(*dataProtectionClass);
  if (!own) {
    QLLog(kOTRNegotiationLog, "Failed to get CR Identity for data protection class %@", className);
    // The record is set up before the suspension because suspending marks only a record it finds.
    // Without a marked record, resumeSessionNegotiation would pass over this token later.
    setupNewSessionInfoWithToken(token);
    suspendSessionNegotiationAskedByPairedDevice(token, false);
    return;
  }
  std::shared_ptr<CRNPublicIdentity> peer = copyPairedDevicePublicIdentityWithDataProtectionClass(*dataProtectionClass);
  if (!peer) {
    QLLog(kOTRNegotiationLog, "We have no public key for remote device %@, can't start OTR negotiation!", deviceID);
    setupNewSessionInfoWithToken(token);
    suspendSessionNegotiationAskedByPairedDevice(token, false);
    return;
  }
  // Null both when the token has no session and when its session is of another type, so the code
  // below needs only one test.
  auto session = std::dynamic_pointer_cast<HVXCryptoneOTRSession>(copySessionForToken(token));
  const bool ready = session && session->isReadyForMessages();
  std::shared_ptr<::HVXOTRKeyStorage> storage = keyStorage();
  const bool stored = storage && storage->sessionKeyForToken(token).has_value();
  QLLog(kOTRNegotiationLog, "Peer: %@    public key: %@    has OTR session: %@    has session key: %@", deviceID,
        static_cast<const void*>(peer.get()), otrNegotiationYesNo(ready), otrNegotiationYesNo(stored));

  // A stored key alone is enough to enter this branch. A new session is created further down only
  // when there is neither a stored key nor a ready session; a session that exists but is not
  // ready, with no key, also goes there.
  if (stored || ready) {
    // Comes before the test of `reset`, so even a forced start does not disturb a negotiation that
    // is already running.
    if (isSessionNegotiating(token)) {
      QLLog(kOTRNegotiationLog, "OTR negotiation for %@ in progress.", token);
      return;
    }
    // Without `reset` a ready session needs no packets; the blocks waiting for completion are run
    // at once.
    if (!reset && ready) {
      QLLog(kOTRNegotiationLog, "OTR session for %@ is ready.", token);
      performOTRSessionBlockToken(kHVXOTRSessionBlockCompletion, token);
      return;
    }
    QLLog(kOTRNegotiationLog, "Kick off OTR session re-negotiation for %@.", token);
    if (session) {
      std::vector<uint8_t> packet;
      const int32_t result = CRNOTRSAppendRestartPacket(session->librarySession(), packet);
      if (result != 0) {
        QLWarn("CRNOTRSAppendRestartPacket failed for %@, with result %d, removing session key. Kick off re-negotiation.",
               token, result);
        // Both must go before the restart is scheduled: a ready session or a stored key left
        // behind would lead the delayed attempt back into this branch instead of on to creating a
        // new session.
        _cacheSessionToken(nullptr, token);
        if (storage) storage->removeSessionKeyForToken(token);
        _restartNegotiationAfterFailure(deviceID, token);
        return;
      }
      QLLog(kOTRNegotiationLog, "Restarted OTR session %p for %@.", static_cast<const void*>(session.get()), token);
      // The session is handed over for storing before its packet is sent, so the state that
      // belongs to the packet is recorded before an answer can come in.
      serializeSessionToken(session->librarySession(), token);
      _kickoffOTRNegotiationWithDeviceTokenNegotiationData(deviceID, token, packet);
      return;
    }
    if (*dataProtectionClass == kHVXDataProtectionClassA && storage) {
      // The lock state and the key are read inside one lock and unlock, so the two answers
      // describe the same moment. The key is looked up again because `stored` was read earlier and
      // may no longer hold.
      storage->lock();
      const bool underLock = storage->isUnderLock();
      const bool hasKey = storage->sessionKeyForToken(token).has_value();
      storage->unlock();
      if (!hasKey && underLock) {
        QLLog(kOTRNegotiationLog, "Failed to find OTR session for token %@, we're under first lock.", token);
        // The one place in this method that calls the error handler. Other failures are only
        // logged, suspended or retried, so a caller cannot count on hearing of them.
        if (errorHandler) errorHandler(kOTRNegotiationClassUnavailable);
      } else {
        QLLog(kOTRNegotiationLog,
              "Failed to find OTR session for token %@, this should never happen (underLock %@) (hasSessionKey %@)",
              token, otrNegotiationYesNo(underLock), otrNegotiationYesNo(hasKey));
      }
    } else {
      QLLog(kOTRNegotiationLog, "Failed to find OTR session for token %@, this should never happen.", token);
    }
    return;
  }

  CRNError error;
  std::shared_ptr<CRNOTRSession> created = _createSession(own, peer, &error);
  if (!created) {
    QLWarn("CRNFullIdentityCreateOTRSessionWithFlags failed for %@ with error %@. Kick off re-negotiation.", token,
           error.description());
    // A timed retry would keep failing while the class stays locked, so the token is suspended and
    // no restart is scheduled.
    if (error.code == kOTRNegotiationClassLockedCode) {
      QLLog(kOTRNegotiationLog, "Data protection class is unavailable, Suspending OTR for %@ untill it is", token);
      suspendSessionNegotiationAskedByPairedDevice(token, false);
      return;
    }
    _restartNegotiationAfterFailure(deviceID, token);
    return;
  }
  std::vector<uint8_t> packet;
  const int32_t result = CRNOTRSAppendStartPacket(created, packet);
  // Nothing has been stored yet at this point, so a failure simply drops the new session and the
  // next attempt creates another.
  if (result != 0) {
    QLWarn("CRNOTRSAppendStartPacket failed for %@ with error %d. Kick off re-negotiation.", token, result);
    _restartNegotiationAfterFailure(deviceID, token);
    return;
  }
  QLLog(kOTRNegotiationLog, "Created new OTR session %p for %@.", static_cast<const void*>(created.get()), token);
  serializeSessionToken(created, token);
  // The record has to be in place before the kick-off, which marks the start on it and reads its
  // count.
  setupNewSessionInfoWithToken(token);
  _kickoffOTRNegotiationWithDeviceTokenNegotiationData(deviceID, token, packet);
}

void HVXOTRController::_kickoffOTRNegotiationWithDeviceTokenNegotiationData(const std::string&, const std::string& token,
                                                                            const std::vector<uint8_t>& packet) {
  // The start is marked before the count is read, so the packet carries the count as it stands
  // after that call. A count of 3 is sent as 0x80000003, since the caller is the initiator on both
  // paths that lead here. Without a channel the packet is dropped, though the negotiation stays
  // marked as started.
  setSessionNegotiationStart(token);
  const uint32_t count = sessionNegotiationCount(token) | kOTRNegotiationInitiatorBit;
  QLLog(kOTRNegotiationLog, "  => will, send out OTR negotiation data %luB for %@, count:%@.",
        static_cast<unsigned long>(packet.size()), token, otrNegotiationCountText(count));
  if (std::shared_ptr<HVXOTRNegotiationChannel> channel = negotiationChannel()) {
    channel->sendOTRNegotiationMessage(token, count, packet);
  }
}

// ---- processing ----

void HVXOTRController::processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>& data,
                                                                                const std::string& deviceUniqueID,
                                                                                const std::optional<std::string>& token,
                                                                                uint32_t negotiationCount) {
  // A packet without a token names no session: there is nothing to negotiate.
  if (!token || token->empty()) return;
  // The packet, device ID and token are copied into the closure, because the caller's references
  // may be gone by the time the queue runs it.
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  _performOnEncryptionQueue(*token, [weak, data, deviceUniqueID, token = *token, negotiationCount] {
    if (std::shared_ptr<HVXOTRController> self = weak.lock()) {
      self->_onQueueProcessNegotiationData(data, deviceUniqueID, token, negotiationCount);
    }
  });
}

void HVXOTRController::_completeNegotiation(const std::string& token,
                                            const std::shared_ptr<HVXCryptoneOTRSession>& session) {
  // Taken before the record is marked complete, so the duration does not depend on what completion
  // does to the start time.
  const double elapsed = HVXMonotonicTimeGetSeconds() - sessionStartTimeWithToken(token);
  QLLog(kOTRNegotiationLog, "OTR session ready (took %.6f) for %@ <%p %@>.", elapsed, token,
        static_cast<const void*>(session.get()), session->description());
  setSessionNegotiationComplete(token);
  _reportOTRTestResultSetupTimeResult(token, elapsed, 1);
  if (std::shared_ptr<::HVXQMTLogging> metrics = ::HVXQMTLogging::sharedInstance()) {
    // The metric wants whole milliseconds, so 1.25 s is reported as 1250. The clamp to zero
    // matters because converting a negative double to an unsigned integer is undefined. The final
    // 0 marks success, where the time-out in HVXOTRSessionInfo reports 2.
    metrics->OTRSessionNegotiationPriorityDurationResult(
        HVXOTRTopicFromToken(token).value_or(""), static_cast<uint64_t>(HVXOTRPriorityFromToken(token)),
        static_cast<uint64_t>(std::max(0.0, elapsed) * 1000), 0);
  }
}

void HVXOTRController::_onQueueProcessNegotiationData(const std::vector<uint8_t>& packet, const std::string& deviceID,
                                                      const std::string& token, uint32_t receivedCount) {
  // Read once, before setSessionNegotiationStart below; the stale check and the count of the reply
  // both use this value.
  const uint32_t ownCount = sessionNegotiationCount(token);
  const bool fromInitiator = (receivedCount & kOTRNegotiationInitiatorBit) != 0;
  // Only answers can be stale. With an own count of 4, an answer numbered 3 belongs to an earlier
  // negotiation and is ignored, while 4 is processed. A packet with the initiator bit is numbered
  // by the other side, so it is not compared with the own count.
  if (!fromInitiator && receivedCount < ownCount) {
    QLLog(kOTRNegotiationLog, "Receive stale OTR negotiation data %luB for %@, count:(%@ < %@), ignore.",
          static_cast<unsigned long>(packet.size()), token, otrNegotiationCountText(receivedCount),
          otrNegotiationCountText(ownCount));
    return;
  }
  QLLog(kOTRNegotiationLog, "Processing OTR negotiation data %luB for %@, count:%@.",
        static_cast<unsigned long>(packet.size()), token, otrNegotiationCountText(receivedCount));

  // An empty packet means the peer had nothing left to say. It completes the negotiation only if
  // the session is ready and the record still says negotiating, so a repeated empty packet does
  // not report a second completion. No reply is sent, which ends the exchange.
  if (packet.empty()) {
    auto session = std::dynamic_pointer_cast<HVXCryptoneOTRSession>(copySessionForToken(token));
    if (!session) return;
    if (!session->isReadyForMessages()) {
      QLWarn("Empty data response for %@ but session is not ready.", token);
      return;
    }
    if (isSessionNegotiating(token)) _completeNegotiation(token, session);
    return;
  }

  const std::optional<uint32_t> dataProtectionClass = _dataProtectionClassOfToken(token);
  if (!dataProtectionClass) return;
  std::shared_ptr<CRNFullIdentity> own = _ownIdentityForClass(*dataProtectionClass);
  if (!own) {
    QLLog(kOTRNegotiationLog, "Failed to get CR Identity for data protection class %@",
          HVXDataProtectionClassStringFromDataProtectionClass(*dataProtectionClass));
    // As on the starting path, the record must exist before the suspension can mark it for a later
    // resume.
    setupNewSessionInfoWithToken(token);
    suspendSessionNegotiationAskedByPairedDevice(token, false);
    return;
  }
  std::shared_ptr<CRNPublicIdentity> peer = copyPairedDevicePublicIdentityWithDataProtectionClass(*dataProtectionClass);
  if (!peer) {
    QLLog(kOTRNegotiationLog, "No public key found for remote device: %@    ** Cannot complete OTR exchange", deviceID);
    setupNewSessionInfoWithToken(token);
    suspendSessionNegotiationAskedByPairedDevice(token, false);
    // The test reporter gets 3 for a missing peer key, 2 for a session that could not be created
    // and 1 for success.
    _reportOTRTestResultSetupTimeResult(token, 0, 3);
    return;
  }

  auto session = std::dynamic_pointer_cast<HVXCryptoneOTRSession>(copySessionForToken(token));
  // No session yet means the peer started this exchange, or the earlier session was dropped. One
  // is created here without a start packet, since the received packet already opens the
  // negotiation.
  if (!session) {
    CRNError error;
    std::shared_ptr<CRNOTRSession> created = _createSession(own, peer, &error);
    if (!created) {
      QLWarn("CRNFullIdentityCreateOTRSessionWithFlags failed for %@ with error %@. Kick off re-negotiation.", token,
             error.description());
      // Same choice as when starting: a locked class waits for a resume, other errors are reported
      // to the test callback and retried with back-off.
      if (error.code == kOTRNegotiationClassLockedCode) {
        QLLog(kOTRNegotiationLog, "Data protection class is unavailable, Suspending OTR for %@ untill it is", token);
        suspendSessionNegotiationAskedByPairedDevice(token, false);
        return;
      }
      QLLog(kOTRNegotiationLog, "Unable to create session from session data");
      _reportOTRTestResultSetupTimeResult(token, 0, 2);
      _restartNegotiationAfterFailure(deviceID, token);
      return;
    }
    // The new session is held only by this call until serializeSessionToken below, so a packet
    // that fails to process leaves no half-made session behind.
    session = std::make_shared<HVXCryptoneOTRSession>(created, token);
    QLLog(kOTRNegotiationLog, "Created new OTR session %p for token %@ error %@", static_cast<const void*>(created.get()),
          token, error.description());
    setupNewSessionInfoWithToken(token);
  }

  // Runs for each non-empty packet that gets this far, and before processing, because
  // _completeNegotiation reads the start time from the record.
  setSessionNegotiationStart(token);
  std::vector<uint8_t> reply;
  const int32_t result = CRNOTRSProcessPacket(session->librarySession(), packet, reply);
  if (result != 0) {
    QLLog(kOTRNegotiationLog, "CRNOTRSProcessPacket failed with result: %d, removing session key. Kick off re-negotiation.",
          result);
    // A session that rejected a packet is not reused: the cached session and the stored key are
    // both dropped, so that the delayed restart can begin afresh.
    _cacheSessionToken(nullptr, token);
    if (std::shared_ptr<::HVXOTRKeyStorage> storage = keyStorage()) storage->removeSessionKeyForToken(token);
    _restartNegotiationAfterFailure(deviceID, token);
    return;
  }
  QLLog(kOTRNegotiationLog, "CRNOTRSProcessPacket  result: %d   data: %luB", result,
        static_cast<unsigned long>(reply.size()));
  // Each side keeps its role through the exchange. A packet numbered 0x80000007 came from the
  // initiator and is answered with 7; an answer numbered 7 makes this side the initiator, which
  // replies with its own count and the bit set, 0x80000007 again.
  const uint32_t replyCount =
      fromInitiator ? (receivedCount & ~kOTRNegotiationInitiatorBit) : (ownCount | kOTRNegotiationInitiatorBit);
  QLLog(kOTRNegotiationLog, "  => will, send out OTR negotiation response data %luB for %@, count:%@.",
        static_cast<unsigned long>(reply.size()), token, otrNegotiationCountText(replyCount));
  // Sent even when the reply is empty, since the empty packet is what lets the receiving side
  // finish in its empty-packet branch.
  if (std::shared_ptr<HVXOTRNegotiationChannel> channel = negotiationChannel()) {
    channel->sendOTRNegotiationMessage(token, replyCount, reply);
  }
  // Stored whether or not the session is ready, because the next packet fetches the session by its
  // token and must continue from the state this packet produced.
  serializeSessionToken(session->librarySession(), token);
  const bool ready = session->isReadyForMessages();
  QLLog(kOTRNegotiationLog, "Are we setup with with OTR now?: %@", otrNegotiationYesNo(ready));
  // Ready with a non-empty reply is not yet the end: the peer still has to process that reply, and
  // completion waits for its empty answer.
  if (ready && reply.empty()) _completeNegotiation(token, session);
}

// ---- suspension, resumption, restarts ----

void HVXOTRController::suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool askedByPairedDevice) {
  QLLog(kOTRNegotiationLog, "Suspend OTR session negotiation");
  {
    // The lock covers just the record's changes, including removeNegotiationTimer, which requires
    // it. An unknown token changes nothing here, but the paired device is still told below.
    std::lock_guard guard(lock_);
    if (std::shared_ptr<HVXOTRSessionInfo> record = findRecordLocked(token)) {
      record->isNegotiating = false;
      // Ready is cleared along with negotiating because resumeSessionNegotiation skips a suspended
      // record that has either flag set.
      record->isReady = false;
      record->isSuspended = true;
      record->lastStartTime = 0;
      record->removeNegotiationTimer();
      QLLog(kOTRNegotiationLog, "### OTR session negotiation suspended for %@.", token);
    }
  }
  // The paired device already knows when it asked for the suspension; telling it again would send
  // its own request back to it.
  if (askedByPairedDevice) return;
  if (std::shared_ptr<HVXOTRNegotiationChannel> channel = negotiationChannel()) {
    channel->sendSuspendOTRNegotiationMessage(token);
  }
}

void HVXOTRController::resumeSessionNegotiation() {
  QLLog(kOTRNegotiationLog, "Resume suspended OTR session negotiation");
  std::vector<std::string> resumed;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, record] : sessionInfoToToken_) {
      // Skips tokens that were never suspended and those that have since begun negotiating or
      // become ready by another path.
      if (!record->isSuspended || record->isNegotiating || record->isReady) continue;
      QLLog(kOTRNegotiationLog, "Resume suspended OTR session negotiation for %@.", token);
      resumed.push_back(token);
    }
  }
  // Started after the record lock is released: without an encryption controller the work runs
  // inline and takes that lock itself.
  for (const std::string& token : resumed) {
    // Passing true for `reset` makes a token whose session is still ready negotiate again instead
    // of merely running its completion blocks.
    startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(std::string(HVXDeviceDefaultPairedDeviceUniqueID),
                                                                token, true, nullptr);
  }
}

void HVXOTRController::_restartNegotiationAfterFailure(const std::string& deviceID, const std::string& token) {
  // Takes lock_ itself, so it must be called without it. At most one restart waits per token:
  // further failures during the wait neither add a timer nor lengthen the delay.
  std::lock_guard guard(lock_);
  RestartState& state = restarts_[token];
  if (state.timer) return;  // a restart of the token is already waiting
  // The first failure waits kFirstRestartDelay, the next ones twice and four times that, up to
  // kMaximumRestartDelay. The delay outlives the timer, since firing clears only the timer, so the
  // next failure goes on from the last value.
  state.delay = state.delay == 0 ? kFirstRestartDelay : std::min(state.delay * 2, kMaximumRestartDelay);
  QLLog(kOTRNegotiationLog, "Restarting OTR negotiation for %@ in %.0f s.", token, state.delay);
  std::weak_ptr<HVXOTRController> weak = weak_from_this();
  state.timer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      state.delay, "otr-restart-" + token, false, [weak, deviceID, token](QLTimer* timer) {
        std::shared_ptr<HVXOTRController> self = weak.lock();
        if (!self) return;
        {
          std::lock_guard inner(self->lock_);
          auto found = self->restarts_.find(token);
          // A timer that was removed or replaced after it was queued to fire no longer matches the
          // entry and does nothing.
          if (found == self->restarts_.end() || found->second.timer.get() != timer) return;
          // Cleared before the new start, because a failure in that start would otherwise find a
          // timer still waiting and schedule nothing. The inner scope then releases lock_, which
          // the start may need on this same thread.
          found->second.timer.reset();
        }
        self->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(deviceID, token, true, nullptr);
      });
}

double HVXOTRController::restartDelayForToken(const std::string& token) {
  std::lock_guard guard(lock_);
  auto found = restarts_.find(token);
  // Zero means no entry for the token. A non-zero value does not mean a restart is waiting,
  // because the delay stays after the timer has fired; hasPendingRestart answers that.
  return found == restarts_.end() ? 0 : found->second.delay;
}

bool HVXOTRController::hasPendingRestart(const std::string& token) {
  std::lock_guard guard(lock_);
  auto found = restarts_.find(token);
  return found != restarts_.end() && found->second.timer != nullptr;
}

}  // namespace hvx::tunneldelivery
