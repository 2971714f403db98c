/*
 * Converts dictionaries and arrays to binary property list bytes and back; both encoders share one
 * helper that turns a writer's refusal into none, while each decoder checks the top value's kind
 * itself.
 */
#include "platform/messaging/QJCoding.h"

#include <utility>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

std::optional<hvx::Data> encode(hvx::Value value) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(value);
  if (!encoded) return std::nullopt;
  return std::move(encoded.bytes);
}

}  // namespace

std::optional<hvx::Data> QJEncodeDictionary(const hvx::ValueDictionary& dictionary) {
  return encode(hvx::Value(dictionary));
}

std::optional<hvx::Data> QJEncodeArray(const hvx::Value::Array& array) { return encode(hvx::Value(array)); }

std::optional<hvx::ValueDictionary> QJDecodeDictionary(std::span<const uint8_t> bytes) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
  // The result is tested before its value is dereferenced, so the order of the two checks matters;
  // bytes holding an encoded array stop here and give none.
  if (!decoded || !decoded.value->dictionaryValue()) return std::nullopt;
  return decoded.value->as<hvx::ValueDictionary>();
}

std::optional<hvx::Value::Array> QJDecodeArray(std::span<const uint8_t> bytes) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
  if (!decoded || !decoded.value->arrayValue()) return std::nullopt;
  return decoded.value->as<hvx::Value::Array>();
}
