#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"

namespace hvx::gzip {

// gzip members (RFC 1952) through zlib. Pure functions: any thread.

// The bytes as one gzip member. None only when zlib itself fails (out of memory).
std::optional<hvx::Data> compress(std::span<const uint8_t> bytes);
// The same at zlib's `level` (1 fastest .. 9 smallest; -1 or anything out of range: zlib's default).
std::optional<hvx::Data> compress(std::span<const uint8_t> bytes, int level);

enum class InflateStatus {
  ok,
  tooLarge,   // the content would grow past the caller's bound; inflating stopped there
  malformed,  // not one complete gzip member (bad header or data, wrong CRC or length, bytes after it)
};

struct InflateResult {
  InflateStatus status = InflateStatus::malformed;
  hvx::Data bytes;  // the content, when ok
};

// The content of exactly one gzip member, inflating at most `maxOutput` bytes: a small input
// that would expand past the bound stops there, so it costs no more than the bound.
InflateResult decompress(std::span<const uint8_t> member, size_t maxOutput);

}  // namespace hvx::gzip
