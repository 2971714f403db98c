#pragma once

#include <cstdint>
#include <optional>

#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"

namespace hvx::delivery {

// The account send entry's payload rules: what is sent (encoded message, raw data or protocol
// buffer), whether it travels gzip-compressed, and whether it fits. Pure apart from the
// parameters they rewrite; any thread.

// The largest payload a send may carry, and the largest at priority 300 (docs/formats.md,
// "Account send").
inline constexpr uint64_t kMaxSendPayloadLength = 5242880;
inline constexpr uint64_t kMaxUrgentSendPayloadLength = 1048576;

// gzip of `bytes` and whether to use it: only when its length is strictly below the input's
// (both compared as unsigned 32-bit numbers, as they travel).
struct GzipDecision {
  std::optional<hvx::Data> output;  // the gzip member, whenever one was made
  bool use = false;
};
GzipDecision gzipWhenStrictlyShorter(const hvx::Data& bytes);

// The payload a send hands on after encoding and compression.
struct ShapedPayload {
  std::optional<hvx::Data> data;        // the bytes to send (compressed when `compressed`)
  std::optional<hvx::Data> gzipOutput;  // the gzip output whenever one was made, used or not
  std::optional<HVXProtobuf> protobuf;  // with its gzip form as data and the original kept beside
  uint64_t totalSize = 0;               // data length + protobuf data length
};

// Encodes and compresses the parameters' payload, rewriting them in place: a resource transfer
// sets `resourcePath` and `resourceMetadata` and sends no data; a message dictionary replaces
// `data` with its encoding; `compressed` says whether the payload now travels gzip-compressed
// (left alone when there is neither data nor a protocol buffer). A message the dictionary
// coding refuses sends no data.
ShapedPayload shapeSendPayload(HVXSendParameters& parameters);

enum class SendSizeVerdict { fits, tooBig, tooBigForUrgent };
// Whether a payload of `totalSize` may go at `priority`; equality with a limit fits, and
// `bypassSizeCheck` lets everything through.
SendSizeVerdict checkSendSize(uint64_t totalSize, int64_t priority, bool bypassSizeCheck);

}  // namespace hvx::delivery
