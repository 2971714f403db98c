/*
 * Packs a list of STUN candidates into a compact big-endian blob and unpacks such a blob into new
 * candidates. The builder walks the list once, gathering distinct addresses and four-byte
 * candidate entries, then writes a header with both counts, the addresses and the entries. Entries
 * name their address by index, so candidates that share one store it once. The reader takes the
 * three parts in the same order, so both functions must agree on every bit position.
 */
#include "HVXAgent/globallink/connectiondata/ConnectionDataBlob.h"

#include <arpa/inet.h>

#include <cstring>
#include <span>

#include "platform/base/ByteReader.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/value/Value.h"

namespace hvx::globallink {
namespace {

constexpr hvx::LogHandle kConnectionDataLog = OSLogHandleForTransportCategory("GL");
constexpr uint16_t kConnectionDataFlagIPv6 = 0x8000;
constexpr uint16_t kConnectionDataFlagActive = 0x4000;
constexpr uint32_t kConnectionDataIPv4MTU = 1450;
constexpr uint32_t kConnectionDataIPv6MTU = 1280;

// One entry of the blob's address list. The bytes stay in network order, with IPv4 using only the
// first four, and flags hold the 16-bit word exactly as it is sent.
struct ConnectionDataAddress {
  bool ipv6 = false;
  uint16_t flags = 0;
  uint8_t bytes[16] = {};
};

size_t connectionDataAddressLength(const ConnectionDataAddress& address) { return address.ipv6 ? 16 : 4; }

void connectionDataAppendU16(hvx::Data& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The address a candidate sends: its own for a host, the external one for the reflexive types.
const sockaddr* connectionDataChosenAddress(const HVXStunCandidate& candidate) {
  switch (candidate.type()) {
    case HVXStunCandidate::kTypeHost:
      return candidate.address();
    case HVXStunCandidate::kTypeServerReflexive:
    case HVXStunCandidate::kTypePeerReflexive:
      return candidate.external();
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<hvx::Data> buildConnectionDataBlob(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates) {
  std::vector<ConnectionDataAddress> addresses;
  // Entries are gathered apart because they follow the address list in the blob, and that list is
  // complete only after the last candidate.
  hvx::Data candidateEntries;
  size_t candidateCount = 0;
  for (const std::shared_ptr<HVXStunCandidate>& candidate : candidates) {
    if (!candidate) continue;
    const sockaddr* chosen = connectionDataChosenAddress(*candidate);
    if (!chosen) {
      QLLog(kConnectionDataLog, "skip candidate %@ due to invalid type.", candidate->description());
      continue;
    }
    if (!HVXSockAddrHasAddress(chosen)) {
      QLLog(kConnectionDataLog, "skip candidate %@ with invalid external address.", candidate->description());
      continue;
    }
    // The entry's form follows the address that is sent, not the candidate's own.
    ConnectionDataAddress address;
    uint16_t port = 0;
    if (chosen->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(chosen);
      address.ipv6 = true;
      std::memcpy(address.bytes, &sin6->sin6_addr, 16);
      // Host order here, since connectionDataAppendU16 puts the high byte first itself; the
      // address bytes are copied unswapped.
      port = ntohs(sin6->sin6_port);
    } else {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(chosen);
      std::memcpy(address.bytes, &sin->sin_addr, 4);
      port = ntohs(sin->sin_port);
    }
    size_t index = 0;
    // The family is compared first, so the length taken from the new address also fits the stored
    // one. Ports play no part: two candidates on one address with ports 5000 and 5001 give two
    // entries with the same index.
    while (index < addresses.size() &&
           !(addresses[index].ipv6 == address.ipv6 &&
             std::memcmp(addresses[index].bytes, address.bytes, connectionDataAddressLength(address)) == 0)) {
      ++index;
    }
    if (index == addresses.size()) {
      // Only a new address gets here, so with 31 stored, candidates that reuse one still fit. One
      // more address fails the whole build instead of shortening the blob.
      if (addresses.size() == kConnectionDataMaxAddresses) {
        QLLog(kConnectionDataLog, "IP list reached max number (%u).", static_cast<unsigned>(addresses.size() + 1));
        return std::nullopt;
      }
      // The first candidate to use an address fixes its flags; the active state and radio
      // technology of later ones on it are not sent. An active IPv6 address with radio value 3
      // gives 0x8000 | 0x4000 | 0x0C00 = 0xCC00.
      address.flags = static_cast<uint16_t>((address.ipv6 ? kConnectionDataFlagIPv6 : 0) |
                                            (candidate->active() ? kConnectionDataFlagActive : 0) |
                                            ((candidate->radioAccessTechnology() & 0xF) << 10));
      addresses.push_back(address);
    }
    if (candidateCount == kConnectionDataMaxCandidates) {
      QLLog(kConnectionDataLog, "reached max number of candidate: %u.", static_cast<unsigned>(candidateCount + 1));
      return std::nullopt;
    }
    // Type takes bits 12 to 15, transport bits 5 and 6, and the index bits 0 to 4, enough for its
    // range of 0 to 30. Transport 1 with index 2 gives 0x22 below the type.
    connectionDataAppendU16(candidateEntries, static_cast<uint16_t>((candidate->type() & 0xF) << 12 |
                                                                     (candidate->transport() & 0x3) << 5 | index));
    connectionDataAppendU16(candidateEntries, port);
    ++candidateCount;
    QLLog(kConnectionDataLog, "candidate %@, ip_index [%lu]", candidate->description(), static_cast<unsigned long>(index));
  }
  if (candidateCount == 0) {
    QLLog(kConnectionDataLog, "invalid buffer length for IP list (%d).", 0);
    return std::nullopt;
  }
  hvx::Data blob;
  // The limits of 31 addresses and 63 candidates are the largest values their five and six bits
  // hold, so neither count can spill into its neighbour. Two addresses and three candidates give
  // 0x2000 | 0x80 | 3 = 0x2083.
  connectionDataAppendU16(blob, static_cast<uint16_t>(kConnectionDataVersion << 13 | addresses.size() << 6 | candidateCount));
  for (const ConnectionDataAddress& address : addresses) {
    connectionDataAppendU16(blob, address.flags);
    blob.insert(blob.end(), address.bytes, address.bytes + connectionDataAddressLength(address));
  }
  blob.insert(blob.end(), candidateEntries.begin(), candidateEntries.end());
  return blob;
}

std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> readConnectionDataBlob(const hvx::Data& blob) {
  hvx::ByteReader reader{std::span<const uint8_t>(blob)};
  const std::optional<uint16_t> header = reader.readU16BigEndian();
  if (!header) {
    QLLog(kConnectionDataLog, "invalid connection data length (%d).", static_cast<int>(blob.size()));
    return std::nullopt;
  }
  const unsigned addressCount = (*header >> 6) & 0x1F;
  const unsigned candidateCount = *header & 0x3F;
  QLLog(kConnectionDataLog, "receive connection data (ver:%u ext:%d numIP:%d numCandidate:%d) %@.",
        static_cast<unsigned>(*header >> 13), static_cast<int>((*header >> 12) & 1), static_cast<int>(addressCount),
        static_cast<int>(candidateCount), hvx::Value(blob).description());
  std::vector<ConnectionDataAddress> addresses(addressCount);
  for (ConnectionDataAddress& address : addresses) {
    const std::optional<uint16_t> flags = reader.readU16BigEndian();
    if (!flags) {
      QLLog(kConnectionDataLog, "invalid connection data length (%d).", static_cast<int>(blob.size()));
      return std::nullopt;
    }
    address.flags = *flags;
    // Must be set before the next read, as it decides whether 16 or 4 address bytes follow.
    address.ipv6 = (*flags & kConnectionDataFlagIPv6) != 0;
    const auto bytes = reader.read(connectionDataAddressLength(address));
    if (!bytes) {
      QLLog(kConnectionDataLog, "invalid connection data length (%d).", static_cast<int>(blob.size()));
      return std::nullopt;
    }
    std::memcpy(address.bytes, bytes->data(), bytes->size());
  }
  std::vector<std::shared_ptr<HVXStunCandidate>> candidates;
  for (unsigned i = 0; i < candidateCount; ++i) {
    const std::optional<uint16_t> entry = reader.readU16BigEndian();
    const std::optional<uint16_t> port = entry ? reader.readU16BigEndian() : std::nullopt;
    // The port is also empty when the entry itself could not be read, so one test covers both.
    if (!port) {
      QLLog(kConnectionDataLog, "invalid connection data length (%d).", static_cast<int>(blob.size()));
      return std::nullopt;
    }
    const unsigned index = *entry & 0x1F;
    const uint64_t type = *entry >> 12;
    // Both words of the entry are already consumed, so skipping it leaves the reader at the next
    // entry and the end check below still works.
    if (index >= addressCount) {
      QLLog(kConnectionDataLog, "invalid ip_index (%lu >= %d).", static_cast<unsigned long>(index),
            static_cast<int>(addressCount));
      continue;
    }
    // A peer offers only direct candidates; a relay or unknown type, or an address no one can
    // reach, is left out.
    if (type > HVXStunCandidate::kTypePeerReflexive) {
      QLLog(kConnectionDataLog, "skip remote candidate of type %u.", static_cast<unsigned>(type));
      continue;
    }
    const ConnectionDataAddress& address = addresses[index];
    sockaddr_storage storage{};
    if (address.ipv6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(*port);
      std::memcpy(&sin6->sin6_addr, address.bytes, 16);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(*port);
      std::memcpy(&sin->sin_addr, address.bytes, 4);
    }
    const auto* socketAddress = reinterpret_cast<const sockaddr*>(&storage);
    if (!HVXSockAddrHasAddress(socketAddress)) {
      QLLog(kConnectionDataLog, "skip remote candidate with a zero address or port.");
      continue;
    }
    // The blob carries one address per candidate, so it fills both the address and the external
    // parameter, whatever the type. The MTU is not sent either; it is picked by address family.
    auto candidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        type, (*entry >> 5) & 0x3, (address.flags >> 10) & 0xF, address.ipv6 ? kConnectionDataIPv6MTU : kConnectionDataIPv4MTU,
        -1, socketAddress, socketAddress);
    candidate->setActive((address.flags & kConnectionDataFlagActive) != 0);
    QLLog(kConnectionDataLog, "receive remote candidate %@.", candidate->description());
    candidates.push_back(std::move(candidate));
  }
  // Left-over bytes reject the whole blob, even after candidates were built. One IPv4 address and
  // two candidates need exactly 2 + 6 + 2 * 4 = 16 bytes. If every candidate was skipped but the
  // length fits, the result is an empty list, not none.
  if (!reader.atEnd()) {
    QLLog(kConnectionDataLog, "invalid connection data length (%d).", static_cast<int>(blob.size()));
    return std::nullopt;
  }
  return candidates;
}

}  // namespace hvx::globallink
