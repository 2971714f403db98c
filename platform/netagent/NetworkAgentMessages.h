#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/nexus/NexusUUID.h"

namespace platform {

// The messages of the client-channel agent's socket (docs/formats.md, "Client data channels"),
// one per SOCK_SEQPACKET message: the client's request, then the daemon's assignment (with the
// client's channel end as SCM_RIGHTS) or refusal.
inline constexpr uint8_t kNetworkAgentMessageVersion = 1;
inline constexpr uint8_t kNetworkAgentRequestKind = 1;
inline constexpr uint8_t kNetworkAgentAssignmentKind = 2;
inline constexpr uint8_t kNetworkAgentRefusalKind = 3;
inline constexpr size_t kNetworkAgentMaxHostBytes = 1024;
inline constexpr size_t kNetworkAgentMaxMessageBytes = 2048;

// Why a request was refused.
enum class NetworkAgentRefusal : uint8_t { refused = 1, malformed = 2, duplicateClient = 3, unknownPeer = 4 };

struct NetworkAgentRequest {
  NexusUUID clientUUID{};
  NexusUUID processUUID{};
  std::string host;  // the destination, e.g. "session:<ID>"
  int32_t port = 0;  // above 0: every datagram carries a metadata block
  uint8_t dataMode = 0;
};

struct NexusAssignment {
  NexusUUID instanceUUID{};
  uint16_t port = 0;
  NexusUUID key{};
};

// What the platform knows of a client whose request arrived: the request, and who sent it
// (from the socket's peer credentials, never from the request).
struct NetworkAgentClientPath {
  NetworkAgentRequest request;
  pid_t pid = 0;
  uint64_t startTime = 0;
  uid_t uid = static_cast<uid_t>(-1);

  // "pid %d processUUID %@ endpoint %@:%d dataMode %u" for logs.
  std::string description() const;
  std::string endpointDescription() const;  // "host:port"
};

std::vector<uint8_t> encodeNetworkAgentRequest(const NetworkAgentRequest& request);
// Strict: the exact length, the kind and version, a host of 1..1024 bytes without NUL.
std::optional<NetworkAgentRequest> decodeNetworkAgentRequest(std::span<const uint8_t> message);

std::vector<uint8_t> encodeNexusAssignment(const NexusAssignment& assignment);
std::optional<NexusAssignment> decodeNexusAssignment(std::span<const uint8_t> message);

std::vector<uint8_t> encodeNetworkAgentRefusal(NetworkAgentRefusal reason);
std::optional<NetworkAgentRefusal> decodeNetworkAgentRefusal(std::span<const uint8_t> message);

}  // namespace platform
