#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"

#include <algorithm>

#include "platform/gzip/Gzip.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

std::optional<hvx::Data> HVXAgentEncodeMessage(const hvx::ValueDictionary& message) {
  std::optional<hvx::Data> encoded = QJEncodeDictionary(message);
  if (!encoded) return std::nullopt;
  return hvx::gzip::compress(*encoded, kHVXAgentMessageGzipLevel);
}

std::optional<hvx::ValueDictionary> HVXAgentDecodeMessage(std::span<const uint8_t> data) {
  if (!hvx::_PXIsGzippedData(data)) {
    if (data.size() > kHVXAgentMaxMessageBytes) return std::nullopt;
    return QJDecodeDictionary(data);
  }
  // Compressed: one whole gzip member that inflates to no more than the cap (and the shared
  // ratio bound), else the message is dropped.
  const size_t bound = std::min(kHVXAgentMaxMessageBytes, hvx::DecompressionLimits::maxOutputFor(data.size()));
  hvx::gzip::InflateResult inflated = hvx::gzip::decompress(data, bound);
  if (inflated.status != hvx::gzip::InflateStatus::ok) return std::nullopt;
  return QJDecodeDictionary(inflated.bytes);
}
