#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"

#include <algorithm>
#include <limits>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "platform/gzip/Gzip.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

std::optional<hvx::Data> HVXRemoteCredentialEncodeMessage(const hvx::ValueDictionary& message) {
  std::optional<hvx::Data> encoded = QJEncodeDictionary(message);
  if (!encoded) return std::nullopt;
  return hvx::gzip::compress(*encoded, kHVXRemoteCredentialGzipLevel);
}

std::optional<hvx::ValueDictionary> HVXRemoteCredentialDecodeMessage(std::span<const uint8_t> data) {
  if (!hvx::_PXIsGzippedData(data)) {
    if (data.size() > kHVXRemoteCredentialMaxMessageBytes) return std::nullopt;
    return QJDecodeDictionary(data);
  }
  // Compressed: one whole gzip member that inflates to no more than the cap (and the shared
  // ratio bound), else the message is dropped.
  const size_t bound =
      std::min(kHVXRemoteCredentialMaxMessageBytes, hvx::DecompressionLimits::maxOutputFor(data.size()));
  hvx::gzip::InflateResult inflated = hvx::gzip::decompress(data, bound);
  if (inflated.status != hvx::gzip::InflateStatus::ok) return std::nullopt;
  return QJDecodeDictionary(inflated.bytes);
}

uint32_t HVXRemoteCredentialMessageCommand(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(HVXRemoteCredentialKeyCommand);
  if (!value) return 0;
  if (std::optional<uint64_t> unsignedCommand = value->uint64Value()) {
    return *unsignedCommand <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*unsignedCommand) : 0;
  }
  return 0;
}

hvx::Value HVXRemoteCredentialLoggableMessage(const hvx::ValueDictionary& message) {
  hvx::ValueDictionary shown = message;
  shown.erase(HVXRemoteCredentialKeyPasswordOrToken);
  return hvx::Value(std::move(shown));
}
