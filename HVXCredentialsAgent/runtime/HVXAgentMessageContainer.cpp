#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"

#include "platform/gzip/Gzip.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

std::optional<hvx::Data> HVXAgentEncodeMessage(const hvx::ValueDictionary& message) {
  std::optional<hvx::Data> encoded = QJEncodeDictionary(message);
  if (!encoded) return std::nullopt;
  return hvx::gzip::compress(*encoded);
}

std::optional<hvx::ValueDictionary> HVXAgentDecodeMessage(std::span<const uint8_t> data) {
  std::optional<hvx::Data> plain = hvx::_PXOptionallyDecompressData(data);
  if (!plain) return std::nullopt;
  return QJDecodeDictionary(*plain);
}
