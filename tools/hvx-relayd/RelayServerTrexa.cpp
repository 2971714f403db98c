// The relay server's Trexa bind and unbind: the relay session token of a bind request names
// the admin-made session, the channel it gets is the client's channel-data header (0x4000 OR
// the internal relay session ID), so the two clients bound with one token exchange channel
// data as two allocations of that session do.
#include <cstring>

#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessage.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayStunWriting.h"

namespace hvx::relayd {
namespace {

// Success and relay-response types go out bare. Any other type also carries `code` and `reason`,
// so a scripted success never contains an error attribute. The request's transaction ID is copied
// in, because the client matches an answer to its request by it.
hvx::Data trexaAnswerOfType(uint16_t type, const HVXStunMessage& request, int code, const char* reason) {
  HVXStunMessage message(type);
  message.setTransactionID(*request.transactionID());
  if (type != RelayServer::kTrexaRelayResponse && type != RelayServer::kTrexaBindSuccess &&
      type != RelayServer::kTrexaUnbindSuccess) {
    relayAddErrorCode(message, code, reason);
  }
  return relayStunWritten(message, false);
}

uint16_t trexaErrorTypeFor(int64_t requestType) {
  return requestType == RelayServer::kTrexaUnbindRequest ? RelayServer::kTrexaUnbindError
                                                         : RelayServer::kTrexaBindError;
}

// Views the attribute's bytes without copying, so the memory that `data` points to must outlive
// the span.
std::span<const uint8_t> trexaBinary(const HVXStunAttribute& attribute) {
  return {attribute.value.binaryData.data, static_cast<size_t>(attribute.value.binaryData.len)};
}

}  // namespace

void RelayServer::handleTrexaRequest(const RelayEndpoint& from, const HVXStunMessage& request) {
  const int64_t type = request.type();
  Session* session = nullptr;
  HVXStunAttribute attribute{};
  if (type == kTrexaBindRequest) {
    // A missing token attribute and a token that names no session get the same 404. The assignment
    // to `session` happens only once the attribute has been read.
    if (!request.getAttributeAttribute(kHVXStunAttrTrexaRelaySessionToken, &attribute) ||
        !(session = sessionForToken(trexaBinary(attribute)))) {
      ++unknown_.requests;
      ++unknown_.refused;
      return answer(nullptr, from, trexaAnswerOfType(kTrexaBindError, request, 404, "Unknown relay session"));
    }
  } else {
    if (!request.getAttributeAttribute(kHVXStunAttrTrexaInternalRelaySessionID, &attribute)) {
      ++unknown_.requests;
      ++unknown_.refused;
      return answer(nullptr, from, trexaAnswerOfType(kTrexaUnbindError, request, 400, "Bad Request"));
    }
    // The wire carries the ID without the channel's top bits: ID 0x0005 looks up channel 0x4005.
    // The mask keeps an oversized ID inside the channel range.
    auto allocation = allocations_.find(static_cast<uint16_t>(kFirstChannel | (attribute.value.u16 & 0x3FFF)));
    // No match leaves `session` null. The request is then counted under `unknown_`, skips the
    // faults and still reaches trexaUnbind.
    if (allocation != allocations_.end()) session = &sessions_.at(allocation->second.session);
  }
  RelayFaults* faults = session ? &session->faults : nullptr;
  if (session) {
    ++session->counters.requests;
    // Silence is tested before the drop count, so silenced requests do not use up drops.
    if (faults->silence) {
      ++session->counters.silenced;
      return;
    }
    if (faults->drop > 0) {
      --faults->drop;
      ++session->counters.dropped;
      return;
    }
    // Either field alone triggers the scripted answer. With only errorCode 486 set, a bind gets a
    // bind error with 486; with only trexaAnswer set, the code falls back to 400.
    if (faults->trexaAnswer != 0 || faults->errorCode != 0) {
      ++session->counters.scriptedErrors;
      const uint16_t answerType =
          faults->trexaAnswer != 0 ? static_cast<uint16_t>(faults->trexaAnswer) : trexaErrorTypeFor(type);
      const int code = faults->errorCode != 0 ? static_cast<int>(faults->errorCode) : 400;
      return answer(session, from, trexaAnswerOfType(answerType, request, code, "Scripted error"));
    }
  } else {
    ++unknown_.requests;
  }
  // `session` cannot be null here, since a bind without one has already returned.
  if (type == kTrexaBindRequest) return answer(session, from, trexaBind(*session, from, request));
  // This stays a separate statement because trexaUnbind may write `session`; as an argument of
  // answer() it could run after `session` had been read.
  hvx::Data unbound = trexaUnbind(from, request, &session);
  answer(session, from, std::move(unbound));
}

hvx::Data RelayServer::trexaBind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request) {
  std::optional<uint16_t> channel;
  // Every channel held in a slot must have an entry in `allocations_`, because at() throws
  // otherwise.
  for (const std::optional<uint16_t>& held : session.channels) {
    if (held && allocations_.at(*held).endpoint == from) channel = held;  // a resend: the same answer
  }
  if (!channel) {
    std::optional<uint16_t>* slot = nullptr;
    // Picks the first empty slot: once `slot` is set, later empty ones are passed over.
    for (std::optional<uint16_t>& held : session.channels) slot = !slot && !held ? &held : slot;
    if (!slot) return trexaAnswerOfType(kTrexaBindError, request, 486, "Allocation Quota Reached");
    // The slot is filled only after a channel is found, so a 508 leaves the session as it was.
    channel = freeChannel();
    if (!channel) return trexaAnswerOfType(kTrexaBindError, request, 508, "Insufficient Capacity");
    *slot = channel;
    allocations_[*channel] = Allocation{session.id, from, std::nullopt};
    QLLog("relay session %@: %@ bound as Trexa client %04X", session.id, from.text(), static_cast<int64_t>(*channel));
  }
  HVXStunMessage message(kTrexaBindSuccess);
  message.setTransactionID(*request.transactionID());
  // Only the attribute is withheld: the binding made above stays, and a resend gets the ID once
  // this count reaches zero.
  if (session.faults.withoutInternalID > 0) {
    --session.faults.withoutInternalID;
  } else {
    message._addUInt16AttributeValue(kHVXStunAttrTrexaInternalRelaySessionID,
                                     static_cast<uint16_t>(*channel & 0x3FFF));
  }
  return relayStunWritten(message, false);
}

hvx::Data RelayServer::trexaUnbind(const RelayEndpoint& from, const HVXStunMessage& request, Session** session) {
  HVXStunAttribute attribute{};
  // The result can be ignored because handleTrexaRequest has already refused unbinds without this
  // attribute.
  request.getAttributeAttribute(kHVXStunAttrTrexaInternalRelaySessionID, &attribute);
  const uint16_t channel = static_cast<uint16_t>(kFirstChannel | (attribute.value.u16 & 0x3FFF));
  auto allocation = allocations_.find(channel);
  if (allocation != allocations_.end()) {
    // Only the endpoint that made the binding may release it; the other client of the session gets
    // 437 and nothing changes.
    if (!(allocation->second.endpoint == from)) {
      return trexaAnswerOfType(kTrexaUnbindError, request, 437, "Allocation Mismatch");
    }
    Session& owner = sessions_.at(allocation->second.session);
    // The slot and the map entry go together. A slot left set would make the next trexaBind on
    // this session throw in at(), and would keep its place taken.
    for (std::optional<uint16_t>& held : owner.channels) {
      if (held == channel) held.reset();
    }
    QLLog("relay session %@: %@ unbound Trexa client %04X", owner.id, from.text(), static_cast<int64_t>(channel));
    allocations_.erase(allocation);
    *session = &owner;
  }
  // An unbind whose answer was lost finds nothing left to release and is answered the same.
  return trexaAnswerOfType(kTrexaUnbindSuccess, request, 0, "");
}

}  // namespace hvx::relayd
