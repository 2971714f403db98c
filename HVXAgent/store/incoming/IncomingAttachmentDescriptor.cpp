/*
 * Decodes decrypted bytes into the url, owner and signature of an attachment. When no dictionary
 * is found the descriptor comes back empty with decoded false; an unusable field only leaves that
 * field unset, so callers test complete().
 */
#include "HVXAgent/store/incoming/IncomingAttachmentDescriptor.h"

#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"
#include "platform/strings/HexData.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {
namespace {

std::optional<std::string> nonEmptyString(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  if (!value || !value->stringValue() || value->stringValue()->empty()) return std::nullopt;
  return *value->stringValue();
}

}  // namespace

IncomingAttachmentDescriptor IncomingAttachmentDescriptor::fromDecryptedBytes(std::span<const uint8_t> bytes) {
  IncomingAttachmentDescriptor descriptor;
  std::optional<hvx::ValueDictionary> dictionary;
  if (std::optional<hvx::Data> inflated = _PXOptionallyDecompressData(bytes)) dictionary = QJDecodeDictionary(*inflated);
  // Also reached when the bytes did inflate but the result held no dictionary; the original bytes
  // then get a decode of their own.
  if (!dictionary) dictionary = QJDecodeDictionary(bytes);
  if (!dictionary) return descriptor;
  descriptor.decoded = true;
  descriptor.url = nonEmptyString(*dictionary, "xbls-url");
  descriptor.owner = nonEmptyString(*dictionary, "xbls-owner");
  if (std::optional<std::string> hex = nonEmptyString(*dictionary, "xbls-signature-hex")) {
    descriptor.signature = hvx::_PXDataFromHexString(*hex);
    // A signature that decodes to zero bytes counts as absent, which keeps complete() false.
    if (descriptor.signature && descriptor.signature->empty()) descriptor.signature.reset();
  }
  return descriptor;
}

}  // namespace hvx::store
