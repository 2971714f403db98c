/*
 * Turns the store's property-list answer into an upload result, field by field. A bad owner or
 * signature is merely left out, while a missing or unsuitable URL rejects the whole answer.
 */
#include "platform/transferservices/UploadAnswer.h"

#include "platform/plist/PlistDictionaryDecoder.h"

namespace platform {
namespace {

// A missing key, a value that is not a string, an empty string and one over the limit all look the
// same to the caller: absent.
std::optional<std::string> boundedString(const hvx::ValueDictionary& answer, const char* key) {
  const hvx::Value* value = answer.find(key);
  if (!value) return std::nullopt;
  const std::string* text = value->stringValue();
  if (!text || text->empty() || text->size() > kMaxUploadAnswerStringBytes) return std::nullopt;
  return *text;
}

bool isHex(const std::string& text) {
  // Two digits make one byte, so "abc" is refused and "ab0F" passes.
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isWebURL(const std::string& text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

std::optional<QLTransferUploadResult> readUploadAnswer(std::span<const uint8_t> bytes) {
  hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(bytes, kMaxUploadAnswerBytes);
  if (!decoded) return std::nullopt;
  QLTransferUploadResult result;
  result.owner = boundedString(*decoded.dictionary, "owner");
  result.url = boundedString(*decoded.dictionary, "url");
  result.signatureHex = boundedString(*decoded.dictionary, "signature-hex");
  if (result.signatureHex && !isHex(*result.signatureHex)) result.signatureHex.reset();
  if (!result.url || !isWebURL(*result.url)) return std::nullopt;
  return result;
}

}  // namespace platform
