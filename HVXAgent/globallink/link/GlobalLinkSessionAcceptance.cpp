// The initiator's accepted relay session and the key-exchange data both ends carry in the
// session-connected exchange.
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

// Records which relay session the initiator accepted and sends the SKE data over a pair that is
// fit for it. Acceptance and data may come in either order: each is stored on the link, and
// acceptance sends data that is already waiting. Both entry points run on the transport queue,
// keep the first value they get and ignore later ones. They meet in
// _sendSKEDataWithSelectedCandidatePair, which picks the pair by the link's role.
constexpr hvx::LogHandle kGlobalLinkAcceptanceLog = OSLogHandleForTransportCategory("GL");

}  // namespace

namespace hvx::globallink {

void HVXGlobalLink::setAcceptedRelaySessionOptions(const std::string& relaySessionID,
                                                   const hvx::ValueDictionary& options) {
  platform::transportQueue().assertCurrent();
  if (!isInitiator_) {
    QLLog(kGlobalLinkAcceptanceLog, "setAcceptedRelaySession failed, not Initiator.");
    return;
  }
  if (relaySessionID.empty()) {
    QLLog(kGlobalLinkAcceptanceLog, "setAcceptedRelaySession failed due to invalid relay-session-id.");
    return;
  }
  if (acceptedRelaySessionID_) {
    QLLog(kGlobalLinkAcceptanceLog, "already has accpeted relay-session-id %s, ignore.",
          acceptedRelaySessionID_->c_str());
    return;
  }
  // Kept even if no pair has this session ID yet. In that case no pair is marked and no further
  // allocations are requested below.
  acceptedRelaySessionID_ = relaySessionID;
  QLLog(kGlobalLinkAcceptanceLog, "receive accepted relay-session-id %s.", relaySessionID.c_str());
  const hvx::Value* secure = options.find("HVXGlobalLinkOptionUseSecureControlMessageKey");
  if (secure && secure->as<bool>().value_or(false) && !useSecureControlMessage_) {
    useSecureControlMessage_ = true;
    QLLog(kGlobalLinkAcceptanceLog, "enable secure control message for Initiator.");
  }
  // Start of the wait that is logged when the data is finally sent.
  milestones_.skeStartTime = HVXMonotonicTimeGetSeconds();
  int64_t acceptedTransport = kHVXStunTransportUnknown;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (!pair->isRelayStunCandidatePair()) continue;
    if (pair->sessionID() == relaySessionID) {
      pair->setIsAcceptedRelaySession(true);
      acceptedTransport = pair->local()->transport();
      QLLog(kGlobalLinkAcceptanceLog, "relay candidate pair %s is accepted, transport: %d.", token.c_str(),
            static_cast<int>(pair->local()->transport()));
    } else {
      // Only collected here. The pair stays in the table, which must not change while the loop
      // walks it.
      nonAcceptedTXSessions_.push_back(pair);
      QLLog(kGlobalLinkAcceptanceLog, "relay candidate pair %s is not accepted, added to remove list.", token.c_str());
    }
  }
  // Has to follow the loop, as an initiator sends only over a pair marked as accepted.
  if (skeData_) {
    QLLog(kGlobalLinkAcceptanceLog, "found saved SKE data %p, send it immediately.",
          static_cast<const void*>(skeData_->data()));
    _sendSKEDataWithSelectedCandidatePair();
  }
  // TCP and SSL allocations are requested for the same session only when it was accepted over UDP
  // relay. An accepted TCP or SSL session asks for nothing more.
  if (acceptedTransport == kHVXStunTransportUDPRelay) {
    _requestNonUDPRelayAllocationRelaySessionID(kHVXStunTransportTCPRelay, relaySessionID);
    _requestNonUDPRelayAllocationRelaySessionID(kHVXStunTransportSSLRelay, relaySessionID);
  }
}

// Takes data only if both flags are set, and only once per link. Unless session connected is being
// delayed, the data just waits in skeData_.
void HVXGlobalLink::sendSKEData(const hvx::Data& skeData) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_ || !enableSKE_) {
    QLLog(kGlobalLinkAcceptanceLog, "send SKE data failed (Pellux:%s, EnableSKE:%s).", isPelluxCall_ ? "YES" : "NO",
          enableSKE_ ? "YES" : "NO");
    return;
  }
  if (skeData_) {
    QLLog(kGlobalLinkAcceptanceLog, "already has pending SKE data %p, ignore.", static_cast<const void*>(skeData_->data()));
    return;
  }
  skeData_ = skeData;
  QLLog(kGlobalLinkAcceptanceLog, "add SKE data %p.", static_cast<const void*>(skeData_->data()));
  if (delaySessionConnected_) {
    QLLog(kGlobalLinkAcceptanceLog, "session connected is delayed, send SKE data immediately.");
    _sendSKEDataWithSelectedCandidatePair();
  }
}

// An initiator needs an accepted pair that is ready, has no reallocation pending and hasn't
// carried the data yet. A receiver answers on a pair that brought it the peer's data. If none
// fits, the data stays stored for a later call.
void HVXGlobalLink::_sendSKEDataWithSelectedCandidatePair() {
  std::shared_ptr<HVXStunCandidatePair> selected;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (isInitiator_) {
      const bool ready = pair->state() == HVXStunCandidatePair::kStateSucceeded ||
                         pair->state() == HVXStunCandidatePair::kStateConnected;
      if (!pair->isAcceptedRelaySession() || pair->pendingRealloc() || !ready || pair->sentSKEData()) continue;
      // Marked per pair, so another call passes over this one and may choose a different accepted
      // pair.
      pair->setSentSKEData(true);
    } else if (!pair->recvSKEData()) {
      continue;
    }
    selected = pair;
    break;
  }
  if (!selected) {
    QLLog(kGlobalLinkAcceptanceLog, "failed to select candidate pair to send SKE data (isInitiator:%s).",
          isInitiator_ ? "YES" : "NO");
    return;
  }
  const std::string token = selected->candidatePairToken();
  QLLog(kGlobalLinkAcceptanceLog, "send SKE data using %s.", token.c_str());
  QLLog(kGlobalLinkAcceptanceLog, "send delayed session connected with SKE data (waitTime:%.6f sec, initiator:%s).",
        HVXMonotonicTimeGetSeconds() - milestones_.skeStartTime, isInitiator_ ? "YES" : "NO");
  // The receiver's command is the initiator's 1 with the top bit set.
  const uint16_t command = isInitiator_ ? 1 : 0x8001;
  // Removes this pair's earlier command of the same kind first, so it doesn't remain beside the
  // new one.
  _removeSessionCommandMessageCandidatePairToken(command, token);
  _sendCommandMessageOptionsCandidatePairToken(command, {}, token);
  // For the receiver, sending this answer completes the connection. The initiator isn't reported
  // as connected here.
  if (!isInitiator_) _notifyTXSessionConnected(selected);
}

}  // namespace hvx::globallink
