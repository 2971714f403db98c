#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::relaytest {

// What an invitation session made of one delivery result: the code as handled (after the
// success mapping, 5030 for an initiate that reached no peer), the error left, whether the
// account was asked to register again, the inline relay request of a delivered accept, and the
// failure report with whether it counts as posted.
struct HVXInvitationDeliveryResult {
  int64_t handledCode = 0;
  std::optional<HVXError> error;
  bool reregistered = false;
  std::optional<hvx::ValueDictionary> relayParameters;  // protocol keys
  std::optional<HVXError> report;
  bool reportPosted = false;
};

// The report's domain.
inline constexpr std::string_view kHVXInvitationReportErrorDomain = "VZAVErrorDomain";
// Re-registration asked from delivery results: at most once per account in this many seconds.
inline constexpr double kHVXInvitationReregisterIntervalSeconds = 600;

// Whether a relay address (4 bytes) and port from the server or the peer may be used: a port
// above 0 and an address that is neither 0.0.0.0, multicast nor broadcast; loopback and private
// (10/8, 172.16/12, 192.168/16, 169.254/16) addresses only when `allowLocal`.
bool HVXInvitationRelayAddressIsUsable(const hvx::Data& address, int64_t port, bool allowLocal);
// The preference "HVXRelayTestAllowLocalRelays" of "com.vexlo.hvx".
bool HVXInvitationAllowsLocalRelays();

}  // namespace hvx::relaytest
