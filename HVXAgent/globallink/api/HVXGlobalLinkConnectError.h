#pragma once

#include <cstdint>

// The codes of the "GlobalLink" errors a session's connect and disconnect handlers hear. The
// numbers reach callers, peers' reports and logs: they never change. A session information
// that misses several fields carries the code of the last one checked.
enum class HVXGlobalLinkConnectError : int64_t {
  kLinkInvalidated = 1,
  kMissingRelaySessionID = 1,
  kMissingRelaySessionToken = 2,
  kMissingRelaySessionKey = 3,
  kMissingRelayAddress = 4,
  kMissingRelayPort = 5,
  // No interface to send from, or none of an IPv6 interface's NAT64 prefixes could be found.
  kNoLocalInterface = 6,
  kAllocbindTimedOut = 7,
  kUnallocbindTimedOut = 8,
  kSessionConnectedTimedOut = 9,
  kLinkEndedBeforeConnect = 10,
  kNoRemotePacket = 11,
  kMissingRequestID = 12,
  kInvalidProtocolVersion = 13,
};

inline constexpr int64_t HVXGlobalLinkConnectErrorCode(HVXGlobalLinkConnectError error) {
  return static_cast<int64_t>(error);
}
