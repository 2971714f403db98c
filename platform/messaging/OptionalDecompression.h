#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"

namespace hvx {

// What a gzip member from a peer or the server may inflate to: never more than kMaxOutput bytes,
// and past kRatioFloor bytes never more than kMaxRatio times its own size, so that a small
// member cannot make the daemon hold megabytes (docs/formats.md, "Messaging helpers").
struct DecompressionLimits {
  static constexpr size_t kMaxOutput = size_t{16} << 20;
  static constexpr size_t kRatioFloor = size_t{1} << 20;
  static constexpr size_t kMaxRatio = 100;

  // The most a member of `compressedSize` bytes may inflate to.
  static size_t maxOutputFor(size_t compressedSize);
};

// True when the bytes start as a gzip member does (1f 8b, method 8).
bool _PXIsGzippedData(std::span<const uint8_t> data);

// Payloads travel compressed or not. The content of `data` when it is one whole gzip member
// within DecompressionLimits; `data` unchanged when it is not a gzip member (a payload that
// merely starts with the magic bytes and does not inflate included); none when it is a gzip
// member whose content would pass the limits (the caller drops it). Pure; any thread.
std::optional<hvx::Data> _PXOptionallyDecompressData(std::span<const uint8_t> data);

// The gzip member of `data` when it is strictly shorter than `data`; none otherwise (also when
// zlib fails). The send path keeps compression only when it pays. Pure; any thread.
std::optional<hvx::Data> gzipIfShorter(std::span<const uint8_t> data);

}  // namespace hvx
