#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/globallink/candidates/HVXStunCandidate.h"
#include "platform/value/Data.h"

namespace hvx::globallink {

inline constexpr uint16_t kConnectionDataVersion = 1;
inline constexpr size_t kConnectionDataMaxAddresses = 31;
inline constexpr size_t kConnectionDataMaxCandidates = 63;

// The version-1 connection-data blob (docs/formats.md, "Connection data"). Pure; any thread.

// The blob of the host, server reflexive and peer reflexive candidates that hold an address to
// send, in list order; none when there is none, or when a 32nd address or 64th candidate would
// be needed.
std::optional<hvx::Data> buildConnectionDataBlob(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates);

// The remote candidates of a blob, or none when its length does not match its contents.
std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> readConnectionDataBlob(const hvx::Data& blob);

}  // namespace hvx::globallink
