/*
 * Answers the prefixed STUN requests of two-party relay sessions and passes channel data between
 * the two parties. A request runs through handleRequest, which finds its session, applies the
 * scripted faults and lets allocate, channelBind or refresh build the reply bytes; answer then
 * sends, doubles or delays them. Allocate is matched by the connection ID it carries, while later
 * requests and channel data are matched by the sender's endpoint, so a client must allocate before
 * anything else works. The session map with its faults, counters and two allocation slots is the
 * shared state, used without locks on the one queue.
 */
#include "tools/hvx-relayd/RelayTurnServer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessage.h"
#include "tools/hvx-relayd/RelayStunWriting.h"

namespace hvx::relayd {
namespace {

// Yields empty bytes when the generator fails, which callers must take as failure, never as a
// value.
hvx::Data turnRandomBytes(size_t count) {
  hvx::Data bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return {};
  return bytes;
}

// The ID read as a little-endian number, the form in which it is compared with the u64 of a
// reservation token: 01 00 00 00 00 00 00 00 gives 1, 00 01 00 00 00 00 00 00 gives 256. Needs at
// least 8 bytes, which addSession ensures for each stored ID.
uint64_t turnReservation(const hvx::Data& connectionID) {
  uint64_t value = 0;
  for (size_t i = 0; i < RelayTurnServer::kConnectionIDLength; ++i) value |= uint64_t{connectionID[i]} << (8 * i);
  return value;
}

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its running time
// does not depend on where the bytes differ.
bool turnSameBytes(std::span<const uint8_t> a, const hvx::Data& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// STUN keeps the message class in bits 0x0100 and 0x0010, and requests have both clear, so an OR
// is enough: Allocate 0x0003 becomes error 0x0113 or success 0x0103.
uint16_t turnErrorType(int64_t requestType) { return static_cast<uint16_t>(requestType | 0x0110); }
uint16_t turnSuccessType(int64_t requestType) { return static_cast<uint16_t>(requestType | 0x0100); }

// Dereferences the transaction ID, so the request must have one; handleRequest drops requests
// without it before any reply is built.
hvx::Data turnError(const HVXStunMessage& request, int code, const char* reason) {
  HVXStunMessage message(turnErrorType(request.type()));
  message.setTransactionID(*request.transactionID());
  relayAddErrorCode(message, code, reason);
  return relayStunWritten(message, true);
}

// A view into the attribute's own bytes, not a copy, so it must not be used longer than they
// exist.
std::span<const uint8_t> turnBinary(const HVXStunAttribute& attribute) {
  return {attribute.value.binaryData.data, static_cast<size_t>(attribute.value.binaryData.len)};
}

std::string turnHex(const hvx::Data& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

}  // namespace

std::optional<hvx::ValueDictionary> RelayTurnServer::addSession(hvx::Data connectionID, hvx::Data token,
                                                                std::string* error) {
  // A failed draw leaves the value empty, and the length checks below then refuse it, so no
  // session is made with a missing ID or token.
  if (connectionID.empty()) connectionID = turnRandomBytes(kConnectionIDLength);
  if (token.empty()) token = turnRandomBytes(kTokenLength);
  if (connectionID.size() != kConnectionIDLength) {
    *error = "\"connectionID\" must be 8 bytes";
    return std::nullopt;
  }
  if (token.size() != kTokenLength) {
    *error = "\"token\" must be 20 bytes";
    return std::nullopt;
  }
  if (sessions_.count(connectionID) || sessionForReservation(turnReservation(connectionID))) {
    *error = "a TURN-style session with that connection ID exists already";
    return std::nullopt;
  }
  Session session;
  session.connectionID = connectionID;
  session.token = token;
  QLLog("TURN-style session %@ made", turnHex(connectionID));
  sessions_.emplace(connectionID, std::move(session));
  return hvx::ValueDictionary{{"connectionID", connectionID}, {"token", token}};
}

// Replaces the whole set, including what was left of the earlier drop and duplicate counts. False
// when no session has this ID.
bool RelayTurnServer::setFaults(const hvx::Data& connectionID, const RelayFaults& faults) {
  auto found = sessions_.find(connectionID);
  if (found == sessions_.end()) return false;
  found->second.faults = faults;
  return true;
}

hvx::Value::Array RelayTurnServer::sessions() const {
  hvx::Value::Array all;
  for (const auto& [id, session] : sessions_) {
    hvx::Value::Array allocations;
    for (const std::optional<Allocation>& allocation : session.allocations) {
      // Free slots are skipped, so a position in the shown array does not tell which slot an
      // allocation holds.
      if (!allocation) continue;
      hvx::ValueDictionary shown{{"client", allocation->endpoint.text()}};
      if (allocation->channel) shown.set("channel", static_cast<int64_t>(*allocation->channel));
      allocations.push_back(std::move(shown));
    }
    all.push_back(hvx::ValueDictionary{{"connectionID", id},
                                       {"token", session.token},
                                       {"allocations", std::move(allocations)},
                                       {"faults", session.faults.dictionary()},
                                       {"counters", session.counters.dictionary()}});
  }
  return all;
}

// A linear scan. The pointer stays good when sessions are added later, since std::map does not
// move its elements.
RelayTurnServer::Session* RelayTurnServer::sessionForReservation(uint64_t reservation) {
  for (auto& [id, session] : sessions_) {
    if (turnReservation(session.connectionID) == reservation) return &session;
  }
  return nullptr;
}

// Writes `slot` only on a match. The slot returned is filled, which lets callers dereference that
// allocation without a check.
RelayTurnServer::Session* RelayTurnServer::sessionOf(const RelayEndpoint& from, size_t* slot) {
  for (auto& [id, session] : sessions_) {
    for (size_t i = 0; i < session.allocations.size(); ++i) {
      if (session.allocations[i] && session.allocations[i]->endpoint == from) {
        *slot = i;
        return &session;
      }
    }
  }
  return nullptr;
}

bool RelayTurnServer::handleRequest(const RelayEndpoint& from, std::span<const uint8_t> packet) {
  // False leaves the packet to the caller. From here on it counts as handled, even when it is
  // dropped without an answer.
  if (packet.empty() || packet[0] != kPrefix || from.transport != RelayTransport::udp) return false;
  HVXStunMessage request(0);
  // The size is checked before the cast to int32_t, which could otherwise turn a huge length
  // negative.
  if (packet.size() > INT32_MAX || !request.readInputLength(packet.data(), static_cast<int32_t>(packet.size())) ||
      !request.transactionID()) {
    return true;
  }
  const int64_t type = request.type();
  if (type != kAllocate && type != kRefresh && type != kChannelBind) return true;
  size_t slot = 0;
  Session* session = nullptr;
  // A client sending Allocate may hold no allocation yet, so its session comes from the
  // reservation token; the other two types need an allocation held by this endpoint.
  if (type == kAllocate) {
    HVXStunAttribute reservation{};
    if (request.getAttributeAttribute(kHVXStunAttrReservationToken, &reservation)) {
      session = sessionForReservation(reservation.value.u64);
    }
    if (!session) {
      // With no session there are no faults or counters to apply, so the answer goes out directly.
      answer(nullptr, from, turnError(request, 404, "Unknown connection ID"));
      return true;
    }
  } else {
    session = sessionOf(from, &slot);
    if (!session) {
      HVXStunAttribute lifetime{};
      const bool release = type == kRefresh && request.getAttributeAttribute(kHVXStunAttrLifetime, &lifetime) &&
                           lifetime.value.u32 == 0;
      // A release whose answer was lost: the allocation is gone already.
      answer(nullptr, from, release ? refresh(nullptr, 0, request) : turnError(request, 437, "Allocation Mismatch"));
      return true;
    }
  }
  RelayFaults& faults = session->faults;
  RelayCounters& counters = session->counters;
  ++counters.requests;
  // The order sets the priority, and each fault ends the request, so a later one is not used up
  // meanwhile. With drop 2 and errorCode 500, two requests vanish and the third gets the 500;
  // under silence the drop count stays at 2.
  if (faults.silence) {
    ++counters.silenced;
    return true;
  }
  if (faults.drop > 0) {
    --faults.drop;
    ++counters.dropped;
    return true;
  }
  if (faults.errorCode != 0) {
    ++counters.scriptedErrors;
    answer(session, from, turnError(request, static_cast<int>(faults.errorCode), "Scripted error"));
    return true;
  }
  // Just one of these runs, as other types were turned away above. Empty bytes mean no reply could
  // be built, and answer sends nothing for them.
  hvx::Data bytes;
  if (type == kAllocate) bytes = allocate(*session, from, request);
  if (type == kChannelBind) bytes = channelBind(*session, slot, request);
  if (type == kRefresh) bytes = refresh(session, slot, request);
  answer(session, from, std::move(bytes));
  return true;
}

hvx::Data RelayTurnServer::allocate(Session& session, const RelayEndpoint& from, const HVXStunMessage& request) {
  HVXStunAttribute integrity{};
  // The attribute is compared byte for byte with the session token; no HMAC over the message is
  // computed.
  if (!request.getAttributeAttribute(kHVXStunAttrMessageIntegrity, &integrity) ||
      !turnSameBytes(turnBinary(integrity), session.token)) {
    return turnError(request, 401, "Unauthorized");
  }
  std::optional<Allocation>* held = nullptr;
  for (std::optional<Allocation>& allocation : session.allocations) {
    if (allocation && allocation->endpoint == from) held = &allocation;  // a resend: the same answer
  }
  if (!held) {
    // Keeps the first free slot: once `held` is set, the condition fails for the rest. With slot 0
    // taken and slot 1 free it picks slot 1; with both taken it stays null and the client gets
    // 486.
    for (std::optional<Allocation>& allocation : session.allocations) held = !held && !allocation ? &allocation : held;
    if (!held) return turnError(request, 486, "Allocation Quota Reached");
    // Drawn before the slot is filled, so a failed draw leaves the slot free and the client
    // unanswered, and a resend can try again.
    hvx::Data next = turnRandomBytes(kTokenLength);
    if (next.empty()) return {};
    *held = Allocation{from, std::move(next), std::nullopt};
    QLLog("TURN-style session %@: %@ allocated", turnHex(session.connectionID), from.text());
  }
  // Built from the stored allocation in both cases, so a resend gets the same token as the first
  // answer.
  HVXStunMessage message(turnSuccessType(request.type()));
  message.setTransactionID(*request.transactionID());
  message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&from.peer));
  message._addUInt32AttributeValue(kHVXStunAttrLifetime, kLifetimeSeconds);
  message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, (*held)->token);
  return relayStunWritten(message, true);
}

hvx::Data RelayTurnServer::channelBind(Session& session, size_t slot, const HVXStunMessage& request) {
  Allocation& own = *session.allocations[slot];
  // With two slots, 1 - slot is the other party: 0 gives 1, 1 gives 0. It may still be empty.
  const std::optional<Allocation>& other = session.allocations[1 - slot];
  HVXStunAttribute integrity{};
  HVXStunAttribute channel{};
  HVXStunAttribute peer{};
  if (!request.getAttributeAttribute(kHVXStunAttrMessageIntegrity, &integrity) ||
      !request.getAttributeAttribute(kHVXStunAttrChannelNumber, &channel) ||
      !request.getAttributeAttribute(kHVXStunAttrXORPeerAddress, &peer)) {
    return turnError(request, 400, "Bad Request");
  }
  const std::span<const uint8_t> token = turnBinary(integrity);
  // Three tokens are accepted: the session's, the one given to this client at Allocate, and the
  // one given to the other party.
  if (!turnSameBytes(token, session.token) && !turnSameBytes(token, own.token) &&
      !(other && turnSameBytes(token, other->token))) {
    return turnError(request, 401, "Unauthorized");
  }
  // The channel number sits in the upper half of the 32-bit attribute: 0x40010000 gives 0x4001.
  const uint16_t number = static_cast<uint16_t>(channel.value.u32 >> 16);
  if (number < 0x4000 || number > 0x7FFF) return turnError(request, 400, "Bad Request");
  RelayEndpoint peerEndpoint;
  std::memcpy(&peerEndpoint.peer, &peer.value.ss, sizeof peerEndpoint.peer);
  // The only peer a client may bind is the other allocation of its own session, so binding before
  // the other party has allocated gives 403.
  if (!other || !(other->endpoint == peerEndpoint)) return turnError(request, 403, "Forbidden");
  // Set only after each check has passed, so a refused request leaves an earlier binding in place.
  // A repeated bind overwrites the number.
  own.channel = number;
  QLLog("TURN-style session %@: %@ bound channel %04X", turnHex(session.connectionID), own.endpoint.text(),
        static_cast<int64_t>(number));
  HVXStunMessage message(turnSuccessType(request.type()));
  message.setTransactionID(*request.transactionID());
  message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, own.token);
  return relayStunWritten(message, true);
}

// `session` may be null only for a repeated release, where the lifetime is 0 and the slot is not
// touched.
hvx::Data RelayTurnServer::refresh(Session* session, size_t slot, const HVXStunMessage& request) {
  HVXStunAttribute lifetime{};
  const uint32_t asked = request.getAttributeAttribute(kHVXStunAttrLifetime, &lifetime) ? lifetime.value.u32
                                                                                        : kLifetimeSeconds;
  // The lifetime asked for matters only as zero or not: 30 is granted as 600, 0 as 0, and a
  // missing attribute counts as 600.
  const uint32_t granted = asked == 0 ? 0 : kLifetimeSeconds;
  if (session && granted == 0) {
    // Logged before the reset, which destroys the endpoint being printed.
    QLLog("TURN-style session %@: %@ released", turnHex(session->connectionID),
          session->allocations[slot]->endpoint.text());
    session->allocations[slot].reset();
    ++session->counters.released;
  }
  HVXStunMessage message(turnSuccessType(request.type()));
  message.setTransactionID(*request.transactionID());
  message._addUInt32AttributeValue(kHVXStunAttrLifetime, granted);
  return relayStunWritten(message, true);
}

void RelayTurnServer::answer(Session* session, const RelayEndpoint& to, hvx::Data bytes) {
  if (bytes.empty()) return;
  if (!session) return sender_(to, bytes);
  RelayFaults& faults = session->faults;
  RelayCounters& counters = session->counters;
  // Each unit of `duplicate` doubles one answer: with 1, the next answer goes out twice and the
  // one after it once.
  const int copies = faults.duplicate > 0 ? 2 : 1;
  if (copies == 2) {
    --faults.duplicate;
    ++counters.duplicated;
  }
  counters.answered += copies;
  // Byte 0 is the prefix, so bytes 1 and 2 hold the message type, and 0x10 in its low byte marks
  // an error: 0x13 counts as refused, 0x03 does not.
  if (bytes.size() > 2 && (bytes[2] & 0x10) != 0) counters.refused += copies;
  if (faults.delayMs <= 0) {
    for (int i = 0; i < copies; ++i) sender_(to, bytes);
    return;
  }
  ++counters.delayed;
  // The endpoint and bytes are captured by value because the caller's are gone when the timer
  // fires, while `this` must still exist then. A delayMs of 250 waits 0.25 seconds. The counters
  // were already raised when the answer was scheduled.
  queue_.after(static_cast<double>(faults.delayMs) / 1000.0, [this, to, bytes, copies] {
    for (int i = 0; i < copies; ++i) sender_(to, bytes);
  });
}

bool RelayTurnServer::handleChannelData(const RelayEndpoint& from, std::span<const uint8_t> packet) {
  size_t slot = 0;
  Session* session = sessionOf(from, &slot);
  if (!session) return false;
  const Allocation& own = *session->allocations[slot];
  const std::optional<Allocation>& other = session->allocations[1 - slot];
  // The header is two bytes of channel and two of length, both big-endian. A packet under 4 bytes
  // reads as zeros here and is refused by the size test below.
  const uint16_t number = packet.size() >= 4 ? static_cast<uint16_t>((packet[0] << 8) | packet[1]) : 0;
  const size_t length = packet.size() >= 4 ? (size_t{packet[2]} << 8) | packet[3] : 0;
  if (packet.size() < 4 || !own.channel || *own.channel != number || 4 + length > packet.size() || !other) {
    ++session->counters.unrouted;
    return true;
  }
  // Cuts off whatever follows the stated length: 40 01 00 05 with 8 bytes after it passes on 9
  // bytes in all.
  hvx::Data passed(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(4 + length));
  // The receiver sees the channel it bound itself: data sent on 0x4001 arrives as 0x4002 if that
  // is its number. If it has bound none, the sender's number is kept.
  const uint16_t theirs = other->channel.value_or(number);
  passed[0] = static_cast<uint8_t>(theirs >> 8);
  passed[1] = static_cast<uint8_t>(theirs);
  ++session->counters.channelData;
  sender_(other->endpoint, passed);
  return true;
}

}  // namespace hvx::relayd
