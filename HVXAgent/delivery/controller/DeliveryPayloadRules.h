#pragma once

#include <cstdint>
#include <optional>

namespace hvx::delivery {

// The command of an attachment pointer message, which never goes as an attachment itself.
inline constexpr int64_t kAttachmentPointerCommand = 104;

// The largest push limit the rule below takes; larger limits count as this.
inline constexpr int64_t kLargestPushLimit = int64_t{1} << 30;

// The largest payload a fan-out chunk carries, M, from the push delivery's limits S: S is the
// large limit when the send may use it and it is larger, held to 0..kLargestPushLimit; A = f x S
// truncated (f = 0.9 with the large size, 0.6 without, in single precision); B = min(A, S - 1000);
// M = B x 0.8 truncated, and 0 when that is negative (every payload then goes as an attachment,
// whose pointer does not fit either: the send fails as too large). Pure; any thread.
int64_t maxPayloadSize(int64_t maxMessageSize, int64_t maxLargeMessageSize, bool useLargeSize);

// Whether a payload of `payloadSize` bytes (none: no byte-string payload) goes as an uploaded
// attachment: when forced or at least M bytes, never for the pointer command. Pure; any thread.
bool sendsAsAttachment(std::optional<int64_t> command, std::optional<int64_t> payloadSize, int64_t maxPayload,
                       bool forced);

// The send code of a server result: 0 for 0, 1, 1002 and 1003 (the result taken as an unsigned
// 32-bit number below 2, or one of those two), 2 for everything else. Pure; any thread.
int64_t sendCodeForServerResult(int64_t resultCode);

}  // namespace hvx::delivery
