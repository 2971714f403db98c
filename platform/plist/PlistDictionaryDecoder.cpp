/*
 * Picks a property-list reader by the leading bytes and narrows what it gives to a top-level
 * dictionary. The general entry point checks the size before any decoding. Both entry points pass
 * the reader's result through dictionaryOf, which turns a failed decode or a top value of another
 * kind into an error text.
 */
#include "platform/plist/PlistDictionaryDecoder.h"

#include <algorithm>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/XmlPlistReader.h"

namespace hvx {

bool looksLikeBinaryPlist(std::span<const uint8_t> bytes) {
  // The size test must come first: std::equal reads as many bytes as the magic has, so five bytes
  // "bplis" are answered without reading a sixth.
  return bytes.size() >= kBinaryPlistMagic.size() &&
         std::equal(kBinaryPlistMagic.begin(), kBinaryPlistMagic.end(), bytes.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

namespace {

PlistDictionaryResult dictionaryOf(PlistDecodeResult decoded) {
  PlistDictionaryResult result;
  if (!decoded) {
    result.error = "not a property list: " + decoded.error;
    return result;
  }
  const ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    result.error = std::string("its top value is ") + Value::kindName(decoded.value->kind()) + ", not a dictionary";
    return result;
  }
  // Copied, because the pointer leads into `decoded`, which ends with this call.
  result.dictionary = *dictionary;
  return result;
}

}  // namespace

PlistDictionaryResult decodePlistDictionary(std::span<const uint8_t> bytes, size_t maxBytes,
                                            const PlistLimits& limits) {
  if (bytes.size() > maxBytes) {
    PlistDictionaryResult result;
    result.error = "larger than " + std::to_string(maxBytes) + " bytes";
    return result;
  }
  return dictionaryOf(looksLikeBinaryPlist(bytes) ? BinaryPlistReader::decode(bytes, limits)
                                                  : XmlPlistReader::decode(bytes));
}

PlistDictionaryResult decodeBinaryPlistDictionary(std::span<const uint8_t> bytes, const PlistLimits& limits) {
  return dictionaryOf(BinaryPlistReader::decode(bytes, limits));
}

}  // namespace hvx
