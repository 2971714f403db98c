/*
 * Answers allocbind and unallocbind for the sessions addSession makes, and forwards traffic
 * between a session's two allocations. handlePacket sorts the packets; handleRequest finds the
 * session, plays its request faults, checks integrity and hands the built reply to answer(), which
 * applies the answer faults and sends it. Forwarded channel data and indications go straight to
 * the sender, so no faults touch them. A session's channel slots and allocations_ describe the
 * same allocations and must change together, since allocations_.at() throws for a held channel
 * that has no entry.
 */
#include "tools/hvx-relayd/RelayServer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessage.h"
#include "tools/hvx-relayd/RelayStunWriting.h"

namespace hvx::relayd {
namespace {

constexpr size_t kRelayTokenLength = 32;
constexpr size_t kRelayKeyLength = 20;

// In the order handleRequest can meet them: 400 when the naming attribute is missing, 404 when it
// matches no session, 401 when integrity fails. After that allocbind gives 486 when both slots are
// taken or 508 when no channel number is free, and unallocbind gives 437 when the sender holds
// nothing.
struct RelayRefusal {
  int code;
  const char* reason;
};
constexpr RelayRefusal kRelayBadRequest{400, "Bad Request"};
constexpr RelayRefusal kRelayUnauthorized{401, "Unauthorized"};
constexpr RelayRefusal kRelayUnknownSession{404, "Unknown relay session"};
constexpr RelayRefusal kRelayNoAllocation{437, "Allocation Mismatch"};
constexpr RelayRefusal kRelayQuotaReached{486, "Allocation Quota Reached"};
constexpr RelayRefusal kRelayNoChannel{508, "Insufficient Capacity"};

// Returns empty when the generator fails, which callers must check before using the bytes.
hvx::Data relayRandomBytes(size_t count) {
  hvx::Data bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return {};
  return bytes;
}

// Takes only the 36-character form with dashes at 8, 13, 18 and 23, in either letter case. The
// remaining 32 characters make exactly 16 pairs, so out cannot pass the end of the array.
std::optional<std::array<uint8_t, 16>> relayUUIDBytes(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return std::nullopt;
      continue;
    }
    unsigned value = 0;
    // sscanf alone would accept a space or a sign before a single digit, so both characters are
    // also checked to be hex digits.
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    bytes[out++] = static_cast<uint8_t>(value);
    i += 2;
  }
  return bytes;
}

// Writes uppercase, which is the form used as the key of sessions_. An ID from outside has to go
// through relayUUIDBytes and this before a lookup.
std::string relayUUIDText(const std::array<uint8_t, 16>& bytes) {
  // 36 characters and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::span<const uint8_t> relayBinary(const HVXStunAttribute& attribute) {
  return {attribute.value.binaryData.data, static_cast<size_t>(attribute.value.binaryData.len)};
}

void relayAddSoftware(HVXStunMessage& message) {
  message._addBinaryDataAttributeValue(
      kHVXStunAttrSoftware,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(RelayServer::kSoftware),
                               std::strlen(RelayServer::kSoftware)));
}

// Call this after the other attributes are in: STUN integrity covers only what comes before it in
// the message.
void relaySign(HVXStunMessage& message, const hvx::Data& key) {
  static constexpr uint8_t kZeroDigest[kHVXStunMessageIntegrityLength] = {};
  message.setKey(key);
  message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kZeroDigest);
}

// An error answer: ERROR-CODE and SOFTWARE, no integrity (the key may be the very thing that
// failed).
hvx::Data relayErrorAnswer(uint16_t type, const HVXStunMessage& request, int code, const char* reason) {
  // The request must have a transaction ID, as it is dereferenced here; handlePacket drops
  // messages without one before any handler runs.
  HVXStunMessage message(type);
  message.setTransactionID(*request.transactionID());
  relayAddErrorCode(message, code, reason);
  relayAddSoftware(message);
  return relayStunWritten(message, false);
}

uint16_t relayErrorTypeFor(uint16_t requestType) {
  return requestType == RelayServer::kUnallocbindRequest ? RelayServer::kUnallocbindError
                                                         : RelayServer::kAllocbindError;
}

}  // namespace

// turn_ sends through the sender_ member, not the constructor's parameter, which has been moved
// from by then. sender_ is declared before turn_, so it is built first and destroyed last.
RelayServer::RelayServer(platform::Queue queue, Sender sender)
    : queue_(queue),
      sender_(std::move(sender)),
      turn_(queue, [this](const RelayEndpoint& to, std::span<const uint8_t> packet) { sender_(to, packet, false); }) {}

// Every check comes before the session is stored, so a failure leaves sessions_ as it was. The
// returned dictionary is how the caller learns the values drawn at random.
std::optional<hvx::ValueDictionary> RelayServer::addSession(std::string id, hvx::Data token, hvx::Data key,
                                                            std::string* error) {
  Session session;
  if (id.empty()) {
    hvx::Data random = relayRandomBytes(16);
    if (random.size() != 16) {
      *error = "no random bytes";
      return std::nullopt;
    }
    // Sets the version and variant bits of a random (version 4) UUID: 0xAB in byte 6 becomes 0x4B,
    // and 0xFF in byte 8 becomes 0xBF.
    random[6] = static_cast<uint8_t>((random[6] & 0x0F) | 0x40);
    random[8] = static_cast<uint8_t>((random[8] & 0x3F) | 0x80);
    std::memcpy(session.uuid.data(), random.data(), 16);
    id = relayUUIDText(session.uuid);
  } else {
    std::optional<std::array<uint8_t, 16>> uuid = relayUUIDBytes(id);
    if (!uuid) {
      *error = "\"id\" must be a UUID";
      return std::nullopt;
    }
    session.uuid = *uuid;
    // Rewrites the caller's ID in uppercase, so the same UUID in another letter case is caught as
    // a duplicate below.
    id = relayUUIDText(*uuid);
  }
  if (token.empty()) token = relayRandomBytes(kRelayTokenLength);
  if (key.empty()) key = relayRandomBytes(kRelayKeyLength);
  // An empty value at this point means the random draw failed, as empty arguments were filled just
  // above.
  if (token.empty() || key.empty() || token.size() > kHVXStunBinaryDataCapacity) {
    *error = token.size() > kHVXStunBinaryDataCapacity ? "\"token\" is longer than 1472 bytes" : "no random bytes";
    return std::nullopt;
  }
  if (sessions_.count(id)) {
    *error = "a relay session " + id + " exists already";
    return std::nullopt;
  }
  // Tokens must differ because an allocbind names its session by token alone; with two equal ones,
  // only the first session in the map would be found.
  if (sessionForToken(token)) {
    *error = "another relay session has that token";
    return std::nullopt;
  }
  session.id = id;
  session.token = std::move(token);
  session.key = std::move(key);
  // Built before the session is moved into the map, while its token and key can still be read.
  hvx::ValueDictionary shown{{"id", session.id}, {"token", session.token}, {"key", session.key}};
  QLLog("relay session %@ made", session.id);
  sessions_.emplace(id, std::move(session));
  return shown;
}

// Replaces the whole set, so storing a body that held only "drop" also ends an earlier silence.
// The ID may be in either letter case.
bool RelayServer::setFaults(const std::string& id, const RelayFaults& faults) {
  std::optional<std::array<uint8_t, 16>> uuid = relayUUIDBytes(id);
  if (!uuid) return false;
  auto found = sessions_.find(relayUUIDText(*uuid));
  if (found == sessions_.end()) return false;
  found->second.faults = faults;
  return true;
}

hvx::Value::Array RelayServer::sessions() const {
  hvx::Value::Array all;
  for (const auto& [id, session] : sessions_) {
    hvx::Value::Array allocations;
    for (const std::optional<uint16_t>& channel : session.channels) {
      if (!channel) continue;
      const Allocation& allocation = allocations_.at(*channel);
      allocations.push_back(hvx::ValueDictionary{{"channel", static_cast<int64_t>(*channel)},
                                                 {"transport", relayTransportName(allocation.endpoint.transport)},
                                                 {"client", allocation.endpoint.text()}});
    }
    all.push_back(hvx::ValueDictionary{{"id", id},
                                       {"token", session.token},
                                       {"key", session.key},
                                       {"allocations", std::move(allocations)},
                                       {"faults", session.faults.dictionary()},
                                       {"counters", session.counters.dictionary()}});
  }
  return all;
}

hvx::ValueDictionary RelayServer::totals() const {
  hvx::Value::Array channels;
  for (const auto& [channel, allocation] : allocations_) channels.push_back(static_cast<int64_t>(channel));
  return {{"sessions", static_cast<int64_t>(sessions_.size())},
          {"channels", std::move(channels)},
          {"unknown", unknown_.dictionary()}};
}

// The TURN-style server is offered each packet first, and what it does not take is sorted here.
// Packets that cannot be parsed or have an unhandled type are counted as unrouted and get no
// answer.
void RelayServer::handlePacket(const RelayEndpoint& from, std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  if (turn_.handleRequest(from, packet)) return;
  // Channel numbers 0x4000 to 0x7FFF put 01 in the top two bits of the first byte, while a STUN
  // message has 00 there; 0x40 is channel data, 0x0E a request.
  if ((packet[0] & 0xC0) == 0x40) {
    if (turn_.handleChannelData(from, packet)) return;
    return handleChannelData(from, packet);
  }
  HVXStunMessage message(0);
  // The size test comes first because the length is narrowed to int32_t for the parser.
  if (packet.size() > INT32_MAX ||
      !message.readInputLengthInternal(packet.data(), static_cast<int32_t>(packet.size()), false) ||
      !message.transactionID()) {
    ++unknown_.unrouted;
    return;
  }
  const int64_t type = message.type();
  if (type == kAllocbindRequest || type == kUnallocbindRequest) return handleRequest(from, packet, message);
  if (type == kReallocRequest) return handleRealloc(from, packet, message);
  if (type == kSendIndication) return handleSendIndication(from, message);
  if (type == kTrexaBindRequest || type == kTrexaUnbindRequest) return handleTrexaRequest(from, message);
  ++unknown_.unrouted;
}

// Request faults are played before the integrity check, so a silenced, dropped or scripted request
// is handled alike whether or not its digest is right. Requests that match no session count in
// unknown_.
void RelayServer::handleRequest(const RelayEndpoint& from, std::span<const uint8_t> packet,
                                const HVXStunMessage& request) {
  const uint16_t type = static_cast<uint16_t>(request.type());
  const uint16_t errorType = relayErrorTypeFor(type);
  HVXStunAttribute attribute{};
  // An allocbind names its session by token, an unallocbind by the 16 bytes of the session's UUID.
  const uint16_t naming = type == kAllocbindRequest ? kHVXStunAttrRelaySessionToken : kHVXStunAttrRelaySessionID;
  if (!request.getAttributeAttribute(naming, &attribute)) {
    ++unknown_.requests;
    ++unknown_.refused;
    return answer(nullptr, from, relayErrorAnswer(errorType, request, kRelayBadRequest.code, kRelayBadRequest.reason));
  }
  Session* session =
      type == kAllocbindRequest ? sessionForToken(relayBinary(attribute)) : sessionForUUID(relayBinary(attribute));
  if (!session) {
    ++unknown_.requests;
    ++unknown_.refused;
    return answer(nullptr, from,
                  relayErrorAnswer(errorType, request, kRelayUnknownSession.code, kRelayUnknownSession.reason));
  }
  RelayCounters& counters = session->counters;
  RelayFaults& faults = session->faults;
  ++counters.requests;
  if (faults.silence) {
    ++counters.silenced;
    return;
  }
  if (faults.drop > 0) {
    --faults.drop;
    ++counters.dropped;
    return;
  }
  if (faults.errorCode != 0) {
    ++counters.scriptedErrors;
    return answer(session, from,
                  relayErrorAnswer(errorType, request, static_cast<int>(faults.errorCode), "Scripted error"));
  }
  // Checked over the raw packet rather than the parsed message, as the digest was made over the
  // bytes the client sent. A missing attribute is refused just like a wrong digest.
  if (!request.hasAttribute(kHVXStunAttrMessageIntegrity) ||
      !HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(session->key, packet.data(),
                                                                         static_cast<int32_t>(packet.size()))) {
    QLLog("relay session %@: %@ failed the integrity check", session->id, from.text());
    return answer(session, from,
                  relayErrorAnswer(errorType, request, kRelayUnauthorized.code, kRelayUnauthorized.reason));
  }
  answer(session, from, type == kAllocbindRequest ? allocbind(*session, from, request) : unallocbind(*session, from, request));
}

// Gives the client one of the session's two slots and a channel number. A client that already
// holds an allocation here gets its existing channel again, so a resend does not use up the second
// slot.
hvx::Data RelayServer::allocbind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request) {
  std::optional<uint16_t> channel;
  for (const std::optional<uint16_t>& held : session.channels) {
    if (held && allocations_.at(*held).heldBy(from)) channel = held;  // a resend: the same answer
  }
  if (!channel) {
    std::optional<uint16_t>* slot = nullptr;
    // Keeps the first empty slot; once slot is set, later ones leave it alone.
    for (std::optional<uint16_t>& held : session.channels) slot = !slot && !held ? &held : slot;
    if (!slot) return relayErrorAnswer(kAllocbindError, request, kRelayQuotaReached.code, kRelayQuotaReached.reason);
    // The slot is written only after a number is found, so running out of channels leaves the
    // session unchanged.
    channel = freeChannel();
    if (!channel) return relayErrorAnswer(kAllocbindError, request, kRelayNoChannel.code, kRelayNoChannel.reason);
    *slot = channel;
    allocations_[*channel] = Allocation{session.id, from, std::nullopt};
    QLLog("relay session %@: %@ allocated channel %04X", session.id, from.text(), static_cast<int64_t>(*channel));
  }
  HVXStunMessage message(kAllocbindSuccess);
  message.setTransactionID(*request.transactionID());
  // CHANNEL-NUMBER carries the channel in its upper 16 bits: 0x4001 is sent as 0x40010000.
  message._addUInt32AttributeValue(kHVXStunAttrChannelNumber, uint32_t{*channel} << 16);
  message._addUInt32AttributeValue(kHVXStunAttrLifetime, kLifetimeSeconds);
  message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&from.peer));
  relayAddSoftware(message);
  relaySign(message, session.key);
  return relayStunWritten(message, false);
}

hvx::Data RelayServer::unallocbind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request) {
  std::optional<uint16_t>* slot = nullptr;
  for (std::optional<uint16_t>& held : session.channels) {
    if (held && allocations_.at(*held).heldBy(from)) slot = &held;
  }
  if (!slot) return relayErrorAnswer(kUnallocbindError, request, kRelayNoAllocation.code, kRelayNoAllocation.reason);
  Allocation& allocation = allocations_.at(**slot);
  // heldBy also matches the place held before a move, so a sender that is not the current endpoint
  // must be the previous one.
  if (!(allocation.endpoint == from)) {
    // The client lets go of where the allocation was before it moved; the allocation stays.
    QLLog("relay session %@: %@ released its place before the move of channel %04X", session.id, from.text(),
          static_cast<int64_t>(**slot));
    allocation.previous.reset();
  } else {
    QLLog("relay session %@: %@ released channel %04X", session.id, from.text(), static_cast<int64_t>(**slot));
    // The entry goes before the slot is cleared, because the slot holds the number needed to find
    // it.
    allocations_.erase(**slot);
    slot->reset();
  }
  HVXStunMessage message(kUnallocbindSuccess);
  message.setTransactionID(*request.transactionID());
  message._addBinaryDataAttributeValue(kHVXStunAttrRelaySessionID, session.uuid);
  relayAddSoftware(message);
  relaySign(message, session.key);
  return relayStunWritten(message, false);
}

// Common way out for replies. Without a session the reply goes out at once and uncounted, as
// callers have already counted it in unknown_; an empty reply, one that could not be written, is
// dropped without using up a fault.
void RelayServer::answer(Session* session, const RelayEndpoint& to, hvx::Data answer) {
  if (answer.empty()) return;
  if (!session) return sender_(to, answer, false);
  RelayFaults& faults = session->faults;
  RelayCounters& counters = session->counters;
  // Tells refusals by the low byte of the type: 0x0FF0 and 0x0FF2 have F in its high half, while
  // the successes 0x0FE0 and 0x0FE2 have E. Refusals carry no digest, so they do not use up the
  // wrongDigest count.
  const bool refusal = answer.size() >= 2 && (answer[1] & 0xF0) == 0xF0;
  if (faults.wrongDigest > 0 && !refusal) {
    --faults.wrongDigest;
    ++counters.wrongDigests;
    answer.back() ^= 0xFF;
  }
  const int copies = faults.duplicate > 0 ? 2 : 1;
  if (copies == 2) {
    --faults.duplicate;
    ++counters.duplicated;
  }
  // Counted when the reply is handed over, before any delay has passed. A duplicated reply adds 2
  // here but only 1 to delayed.
  counters.answered += copies;
  if (refusal) counters.refused += copies;
  if (faults.delayMs <= 0) {
    for (int i = 0; i < copies; ++i) sender_(to, answer, false);
    return;
  }
  ++counters.delayed;
  // The delay is passed in seconds, so 250 ms becomes 0.25. The bytes and endpoint are captured by
  // copy because the locals are gone when the timer fires.
  queue_.after(static_cast<double>(faults.delayMs) / 1000.0, [this, to, answer, copies] {
    for (int i = 0; i < copies; ++i) sender_(to, answer, false);
  });
}

// Passes one frame to the session's other allocation with only the channel number rewritten. A
// frame on an unknown channel, from a client that does not hold it, or shorter than it claims
// counts in unknown_; a missing peer counts against the session.
void RelayServer::handleChannelData(const RelayEndpoint& from, std::span<const uint8_t> packet) {
  if (packet.size() < 4) return;
  const uint16_t channel = static_cast<uint16_t>((packet[0] << 8) | packet[1]);
  // Bytes 40 01 00 05 mean channel 0x4001 with 5 data bytes, so at least 9 bytes must be present.
  // Anything after those, such as stream padding, is not copied.
  const size_t length = (size_t{packet[2]} << 8) | packet[3];
  auto allocation = allocations_.find(channel);
  if (allocation == allocations_.end() || !allocation->second.heldBy(from) || 4 + length > packet.size()) {
    ++unknown_.unrouted;
    return;
  }
  Session& session = sessions_.at(allocation->second.session);
  std::optional<uint16_t> other = otherChannel(session, channel);
  if (!other) {
    ++session.counters.unrouted;
    return;
  }
  hvx::Data passed(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(4 + length));
  passed[0] = static_cast<uint8_t>(*other >> 8);
  passed[1] = static_cast<uint8_t>(*other);
  ++session.counters.channelData;
  sender_(allocations_.at(*other).endpoint, passed, true);
}

void RelayServer::handleSendIndication(const RelayEndpoint& from, const HVXStunMessage& indication) {
  // The sender's allocation: the one its CHANNEL-NUMBER names, else its only one.
  std::optional<uint16_t> channel;
  HVXStunAttribute attribute{};
  if (indication.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
    channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
  } else {
    // One client may hold allocations in several sessions. With two or more, the indication does
    // not say which is meant, so it is left unrouted rather than sent to a guessed peer.
    int held = 0;
    for (const auto& [number, allocation] : allocations_) {
      if (allocation.heldBy(from)) {
        channel = number;
        ++held;
      }
    }
    if (held != 1) channel.reset();
  }
  auto allocation = channel ? allocations_.find(*channel) : allocations_.end();
  HVXStunAttribute data{};
  if (allocation == allocations_.end() || !allocation->second.heldBy(from) ||
      !indication.getAttributeAttribute(kHVXStunAttrData, &data)) {
    ++unknown_.unrouted;
    return;
  }
  Session& session = sessions_.at(allocation->second.session);
  std::optional<uint16_t> other = otherChannel(session, *channel);
  if (!other) {
    ++session.counters.unrouted;
    return;
  }
  // The peer gets its own channel number, not the sender's, along with the sender's transaction ID
  // and data.
  HVXStunMessage message(kDataIndication);
  message.setTransactionID(*indication.transactionID());
  message._addUInt32AttributeValue(kHVXStunAttrChannelNumber, uint32_t{*other} << 16);
  message._addBinaryDataAttributeValue(kHVXStunAttrData, relayBinary(data));
  hvx::Data bytes = relayStunWritten(message, false);
  if (bytes.empty()) return;
  ++session.counters.indications;
  sender_(allocations_.at(*other).endpoint, bytes, false);
}

void RelayServer::endpointClosed(const RelayEndpoint& endpoint) {
  for (auto& [id, session] : sessions_) {
    for (std::optional<uint16_t>& held : session.channels) {
      // The entry is erased first and the slot cleared second, so no slot is left naming a channel
      // that allocations_ lacks.
      if (held && allocations_.at(*held).endpoint == endpoint) {
        allocations_.erase(*held);
        held.reset();
      }
    }
  }
}

// Searches onward from the last number given out, wrapping from 0x7FFF to 0x4000, so a released
// number is not handed out again at once. It gives up after trying all 16384 numbers once.
std::optional<uint16_t> RelayServer::freeChannel() {
  for (uint32_t tried = 0; tried <= kLastChannel - kFirstChannel; ++tried) {
    const uint16_t channel = nextChannel_;
    nextChannel_ = nextChannel_ == kLastChannel ? kFirstChannel : static_cast<uint16_t>(nextChannel_ + 1);
    if (!allocations_.count(channel)) return channel;
  }
  return std::nullopt;
}

std::optional<uint16_t> RelayServer::otherChannel(const Session& session, uint16_t channel) const {
  for (const std::optional<uint16_t>& held : session.channels) {
    if (held && *held != channel) return held;
  }
  return std::nullopt;
}

// The pointer leads into sessions_ and stays valid while other sessions are added, as std::map
// does not move its elements.
RelayServer::Session* RelayServer::sessionForToken(std::span<const uint8_t> token) {
  for (auto& [id, session] : sessions_) {
    if (session.token.size() == token.size() && std::equal(token.begin(), token.end(), session.token.begin())) {
      return &session;
    }
  }
  return nullptr;
}

RelayServer::Session* RelayServer::sessionForUUID(std::span<const uint8_t> uuid) {
  if (uuid.size() != 16) return nullptr;
  for (auto& [id, session] : sessions_) {
    if (std::equal(uuid.begin(), uuid.end(), session.uuid.begin())) return &session;
  }
  return nullptr;
}

}  // namespace hvx::relayd
