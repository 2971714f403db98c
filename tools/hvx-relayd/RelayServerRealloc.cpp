// The relay server moving a relay session to its realloc port: admin's realloc announces the
// move to each client of the session's main-port UDP allocations with a realloc indication, and
// the client's realloc request from its new pair moves its allocation (same channel) to it.
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessage.h"
#include "tools/hvx-relayd/RelayServer.h"
#include "tools/hvx-relayd/RelayStunWriting.h"

namespace hvx::relayd {
namespace {

constexpr size_t kRelayReallocTokenLength = 16;

// Adds SOFTWARE as well as the integrity attribute, so it must be the last step before the message
// is written.
void relayReallocSign(HVXStunMessage& message, const hvx::Data& key) {
  static constexpr uint8_t kZeroDigest[kHVXStunMessageIntegrityLength] = {};
  message._addBinaryDataAttributeValue(
      kHVXStunAttrSoftware, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(RelayServer::kSoftware),
                                                     std::strlen(RelayServer::kSoftware)));
  message.setKey(key);
  message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kZeroDigest);
}

// Goes out unsigned, since some refusals are sent before any session, and so any key, is known.
hvx::Data relayReallocRefusal(const HVXStunMessage& request, int code, const char* reason) {
  HVXStunMessage message(RelayServer::kReallocError);
  message.setTransactionID(*request.transactionID());
  relayAddErrorCode(message, code, reason);
  return relayStunWritten(message, false);
}

}  // namespace

// Announces the moves only; an allocation changes its endpoint when the client's request reaches
// handleRealloc. Until then traffic keeps flowing through the old place.
std::optional<hvx::ValueDictionary> RelayServer::realloc(const std::string& id, int* status, std::string* error) {
  Session* session = nullptr;
  for (auto& [known, candidate] : sessions_) {
    // IDs are stored in uppercase, so comparing without case lets admin give the UUID in
    // lowercase.
    if (strcasecmp(known.c_str(), id.c_str()) == 0) session = &candidate;
  }
  if (!session) {
    *status = 404;
    *error = "no such relay session";
    return std::nullopt;
  }
  hvx::Value::Array moves;
  for (const std::optional<uint16_t>& held : session->channels) {
    if (!held) continue;
    const Allocation& allocation = allocations_.at(*held);
    // An allocation that has already moved has the udpRealloc transport and is passed over, as are
    // those over streams. If nothing is left to announce, the call ends in 409.
    if (allocation.endpoint.transport != RelayTransport::udp) continue;
    hvx::Data token(kRelayReallocTokenLength);
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
      *status = 500;
      *error = "no random bytes";
      return std::nullopt;
    }
    std::array<uint8_t, 12> transactionID{};
    if (RAND_bytes(transactionID.data(), static_cast<int>(transactionID.size())) != 1) {
      *status = 500;
      *error = "no random bytes";
      return std::nullopt;
    }
    HVXStunMessage indication(kReallocIndication);
    indication.setTransactionID(transactionID);
    // The client sends this token back in its request, and it is the only thing there that leads
    // to the session and channel. The relayed address tells it where to send that request.
    indication._addBinaryDataAttributeValue(kHVXStunAttrReallocToken, token);
    indication._addXORAddressAttributeValue(kHVXStunAttrXORRelayedAddress,
                                            reinterpret_cast<const sockaddr*>(&reallocAddress_));
    indication._addUInt32AttributeValue(kHVXStunAttrChannelNumber, uint32_t{*held} << 16);
    indication._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress,
                                            reinterpret_cast<const sockaddr*>(&allocation.endpoint.peer));
    relayReallocSign(indication, session->key);
    const hvx::Data bytes = relayStunWritten(indication, false);
    if (bytes.empty()) continue;
    // Recorded before the indication is sent, so the token is known by the time a client can
    // answer, and only once the message has been written.
    reallocs_[token] = PendingRealloc{session->id, *held};
    QLLog("relay session %@: moving channel %04X of %@ to %@", session->id, static_cast<int64_t>(*held),
          allocation.endpoint.text(), relayAddressText(reallocAddress_));
    sender_(allocation.endpoint, bytes, false);
    moves.push_back(hvx::ValueDictionary{{"channel", static_cast<int64_t>(*held)},
                                         {"client", allocation.endpoint.text()},
                                         {"token", token}});
  }
  if (moves.empty()) {
    *status = 409;
    *error = "the relay session holds no allocation over UDP";
    return std::nullopt;
  }
  return hvx::ValueDictionary{{"session", session->id}, {"moves", std::move(moves)}};
}

// Moves one allocation to the address the request came from, keeping its channel number so the
// peer notices nothing. Silence, drop and errorCode are not looked at here, but replies to a known
// session pass through answer() and so can be duplicated, delayed or given a wrong digest.
void RelayServer::handleRealloc(const RelayEndpoint& from, std::span<const uint8_t> packet,
                                const HVXStunMessage& request) {
  HVXStunAttribute attribute{};
  // A request that arrives over another transport is refused even if it carries a valid token.
  if (from.transport != RelayTransport::udpRealloc || !request.getAttributeAttribute(kHVXStunAttrReallocToken, &attribute)) {
    ++unknown_.requests;
    ++unknown_.refused;
    return answer(nullptr, from, relayReallocRefusal(request, 400, "Bad Request"));
  }
  // A negative length is treated as zero, giving an empty token instead of a range that ends
  // before it starts.
  const hvx::Data token(attribute.value.binaryData.data,
                        attribute.value.binaryData.data + std::max(0, attribute.value.binaryData.len));
  auto pending = reallocs_.find(token);
  if (pending == reallocs_.end()) {
    ++unknown_.requests;
    ++unknown_.refused;
    return answer(nullptr, from, relayReallocRefusal(request, 404, "Unknown realloc token"));
  }
  Session& session = sessions_.at(pending->second.session);
  const uint16_t channel = pending->second.channel;
  ++session.counters.requests;
  // A failed check leaves the token pending, so the client can still complete the move with a
  // correctly signed request.
  if (!request.hasAttribute(kHVXStunAttrMessageIntegrity) ||
      !HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(session.key, packet.data(),
                                                                         static_cast<int32_t>(packet.size()))) {
    QLLog("relay session %@: realloc from %@ failed the integrity check", session.id, from.text());
    return answer(&session, from, relayReallocRefusal(request, 401, "Unauthorized"));
  }
  auto allocation = allocations_.find(channel);
  // The allocation may have been released since the announcement and its number given to another
  // session, so the owner is compared too. Such a token can no longer move anything and is
  // dropped.
  if (allocation == allocations_.end() || allocation->second.session != session.id) {
    reallocs_.erase(pending);
    return answer(&session, from, relayReallocRefusal(request, 437, "Allocation Mismatch"));
  }
  // A resent request comes from the endpoint already recorded. Moving again would overwrite
  // previous with the new place, cutting off the old one early, and count the move twice; the
  // client just gets the success again.
  if (!(allocation->second.endpoint == from)) {
    // The old place is saved before endpoint is overwritten, so heldBy still accepts packets sent
    // from there until the client releases it with an unallocbind.
    allocation->second.previous = allocation->second.endpoint;
    allocation->second.endpoint = from;
    ++session.counters.reallocated;
    QLLog("relay session %@: channel %04X moved to %@", session.id, static_cast<int64_t>(channel), from.text());
  }
  HVXStunMessage message(kReallocSuccess);
  message.setTransactionID(*request.transactionID());
  message._addUInt32AttributeValue(kHVXStunAttrChannelNumber, uint32_t{channel} << 16);
  message._addUInt32AttributeValue(kHVXStunAttrLifetime, kLifetimeSeconds);
  message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&from.peer));
  relayReallocSign(message, session.key);
  answer(&session, from, relayStunWritten(message, false));
}

}  // namespace hvx::relayd
