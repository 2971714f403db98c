#include "platform/messaging/OptionalDecompression.h"

#include <algorithm>

#include "platform/gzip/Gzip.h"

namespace hvx {

size_t DecompressionLimits::maxOutputFor(size_t compressedSize) {
  // A member cannot be longer than the whole limit divided by the ratio and still be bounded by
  // the ratio, so the product never overflows below kMaxOutput.
  if (compressedSize >= kMaxOutput / kMaxRatio) return kMaxOutput;
  return std::max(kRatioFloor, compressedSize * kMaxRatio);
}

bool _PXIsGzippedData(std::span<const uint8_t> data) {
  return data.size() >= 3 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 8;
}

std::optional<hvx::Data> _PXOptionallyDecompressData(std::span<const uint8_t> data) {
  if (!_PXIsGzippedData(data)) return hvx::Data(data.begin(), data.end());
  gzip::InflateResult inflated = gzip::decompress(data, DecompressionLimits::maxOutputFor(data.size()));
  switch (inflated.status) {
    case gzip::InflateStatus::ok:
      return std::move(inflated.bytes);
    case gzip::InflateStatus::tooLarge:
      return std::nullopt;
    case gzip::InflateStatus::malformed:
      break;
  }
  return hvx::Data(data.begin(), data.end());
}

std::optional<hvx::Data> gzipIfShorter(std::span<const uint8_t> data) {
  std::optional<hvx::Data> compressed = gzip::compress(data);
  if (!compressed || compressed->size() >= data.size()) return std::nullopt;
  return compressed;
}

}  // namespace hvx
