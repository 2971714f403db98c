/*
 * Turns requests, assignments and refusals into byte vectors and back. Each message opens with a
 * kind byte and a version byte, and wider numbers go high byte first. The decoders check size and
 * header before they read fields at fixed offsets, and give nothing for a message that does not
 * fit. Encoder and decoder of a message share one layout, so a field moved in one must move in the
 * other and in the size constants.
 */
#include "platform/netagent/NetworkAgentMessages.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// Kind and version, client UUID, process UUID, port, data mode and host length add up to 41 bytes,
// so the host starts at offset 41.
constexpr size_t kAgentRequestFixedBytes = 2 + 16 + 16 + 4 + 1 + 2;
// Kind and version, instance UUID, port, key length and key: 37 bytes, with the key at offset 21.
constexpr size_t kAgentAssignmentBytes = 2 + 16 + 2 + 1 + 16;
constexpr size_t kAgentRefusalBytes = 3;

void agentPutUUID(std::vector<uint8_t>& out, const NexusUUID& uuid) { out.insert(out.end(), uuid.begin(), uuid.end()); }

// Checks no bounds: the caller must know that 16 bytes follow `at`, which the decoders ensure with
// their size tests.
NexusUUID agentUUIDAt(std::span<const uint8_t> in, size_t at) {
  NexusUUID uuid;
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), 16, uuid.begin());
  return uuid;
}

bool agentHeaderIs(std::span<const uint8_t> in, uint8_t kind) {
  // The size test comes first so that a message of fewer than two bytes is not indexed.
  return in.size() >= 2 && in[0] == kind && in[1] == kNetworkAgentMessageVersion;
}

}  // namespace

std::string NetworkAgentClientPath::endpointDescription() const {
  return request.host + ":" + std::to_string(request.port);
}

std::string NetworkAgentClientPath::description() const {
  return "pid " + std::to_string(pid) + " processUUID " + nexusUUIDString(request.processUUID) + " endpoint " +
         endpointDescription() + " dataMode " + std::to_string(request.dataMode);
}

// Each message is built in a buffer reserved for all of it, then appended to (which also keeps
// g++ 12 at -O3 from a false out-of-bounds warning on a vector grown from its first two bytes).
namespace {
std::vector<uint8_t> agentMessageStart(uint8_t kind, size_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes);
  out.push_back(kind);
  out.push_back(kNetworkAgentMessageVersion);
  return out;
}
}  // namespace

std::vector<uint8_t> encodeNetworkAgentRequest(const NetworkAgentRequest& request) {
  std::vector<uint8_t> out = agentMessageStart(kNetworkAgentRequestKind, kAgentRequestFixedBytes + request.host.size());
  agentPutUUID(out, request.clientUUID);
  agentPutUUID(out, request.processUUID);
  const auto port = static_cast<uint32_t>(request.port);
  // Port 443 goes out as 00 00 01 BB. The unsigned copy also carries a negative port bit for bit,
  // and the decoder casts it back.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(port >> shift));
  out.push_back(request.dataMode);
  // The cap keeps the two-byte length field equal to the number of host bytes appended. The
  // tighter limit, kNetworkAgentMaxHostBytes, is applied on decoding.
  const size_t hostBytes = std::min(request.host.size(), size_t{0xFFFF});
  out.push_back(static_cast<uint8_t>(hostBytes >> 8));
  out.push_back(static_cast<uint8_t>(hostBytes & 0xFF));
  out.insert(out.end(), request.host.begin(), request.host.begin() + static_cast<std::ptrdiff_t>(hostBytes));
  return out;
}

std::optional<NetworkAgentRequest> decodeNetworkAgentRequest(std::span<const uint8_t> in) {
  if (in.size() < kAgentRequestFixedBytes || !agentHeaderIs(in, kNetworkAgentRequestKind)) return std::nullopt;
  NetworkAgentRequest request;
  request.clientUUID = agentUUIDAt(in, 2);
  request.processUUID = agentUUIDAt(in, 18);
  const uint32_t port = (uint32_t{in[34]} << 24) | (uint32_t{in[35]} << 16) | (uint32_t{in[36]} << 8) | in[37];
  request.port = static_cast<int32_t>(port);
  request.dataMode = in[38];
  const size_t hostBytes = (size_t{in[39]} << 8) | in[40];
  // The length field must account for every remaining byte: a 12-byte host needs a message of
  // exactly 53 bytes, and 52 or 54 are both rejected.
  if (hostBytes == 0 || hostBytes > kNetworkAgentMaxHostBytes || in.size() != kAgentRequestFixedBytes + hostBytes) {
    return std::nullopt;
  }
  auto host = in.subspan(kAgentRequestFixedBytes);
  if (std::find(host.begin(), host.end(), uint8_t{0}) != host.end()) return std::nullopt;
  request.host.assign(host.begin(), host.end());
  return request;
}

std::vector<uint8_t> encodeNexusAssignment(const NexusAssignment& assignment) {
  std::vector<uint8_t> out = agentMessageStart(kNetworkAgentAssignmentKind, kAgentAssignmentBytes);
  agentPutUUID(out, assignment.instanceUUID);
  out.push_back(static_cast<uint8_t>(assignment.port >> 8));
  out.push_back(static_cast<uint8_t>(assignment.port & 0xFF));
  out.push_back(16);
  agentPutUUID(out, assignment.key);
  return out;
}

std::optional<NexusAssignment> decodeNexusAssignment(std::span<const uint8_t> in) {
  // Byte 20 is the key's length, which must be 16. The exact size test stands before it, so the
  // index is valid when it is read.
  if (in.size() != kAgentAssignmentBytes || !agentHeaderIs(in, kNetworkAgentAssignmentKind) || in[20] != 16) {
    return std::nullopt;
  }
  NexusAssignment assignment;
  assignment.instanceUUID = agentUUIDAt(in, 2);
  assignment.port = static_cast<uint16_t>((in[18] << 8) | in[19]);
  assignment.key = agentUUIDAt(in, 21);
  return assignment;
}

std::vector<uint8_t> encodeNetworkAgentRefusal(NetworkAgentRefusal reason) {
  return {kNetworkAgentRefusalKind, kNetworkAgentMessageVersion, static_cast<uint8_t>(reason)};
}

std::optional<NetworkAgentRefusal> decodeNetworkAgentRefusal(std::span<const uint8_t> in) {
  if (in.size() != kAgentRefusalBytes || !agentHeaderIs(in, kNetworkAgentRefusalKind)) return std::nullopt;
  // Tested before the cast so that a byte such as 0 or 5 does not become a NetworkAgentRefusal
  // without a name.
  if (in[2] < 1 || in[2] > 4) return std::nullopt;
  return static_cast<NetworkAgentRefusal>(in[2]);
}

}  // namespace platform
