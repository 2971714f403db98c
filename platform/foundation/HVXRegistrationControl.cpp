/*
 * Packs the control state into a small versioned binary property list, unpacks it again, and names
 * the item's account. The reader accepts only the shape the writer makes, so a changed layout
 * needs both sides changed together. No state is kept between calls.
 */
#include "platform/foundation/HVXRegistrationControl.h"

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/value/ValueDictionary.h"

namespace {

constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kRootKey = "root";
constexpr int64_t kArchiveVersion = 1;
// The archive is a few dozen bytes; anything much larger is not one.
constexpr size_t kMaxArchiveBytes = 4096;

}  // namespace

std::string HVXRegistrationControlKeychainAccountForIndex(int64_t index) {
  // Index 0 gives "RegistrationControl-0".
  return std::string(HVXRegistrationControlKeychainAccountName) + "-" + std::to_string(index);
}

namespace hvx {

Data encodeRegistrationControlArchive(int64_t state) {
  const ValueDictionary archive{{std::string(kVersionKey), Value(kArchiveVersion)},
                                {std::string(kRootKey), Value(state)}};
  PlistEncodeResult encoded = BinaryPlistWriter::encode(Value(archive));
  // When the encoder yields no bytes the caller gets empty Data, not an error.
  return encoded.bytes.value_or(Data());
}

std::optional<int64_t> decodeRegistrationControlArchive(std::span<const uint8_t> bytes) {
  // Size and format are checked first, so oversized or foreign data never reaches the decoder.
  if (bytes.size() > kMaxArchiveBytes || !looksLikeBinaryPlist(bytes)) return std::nullopt;
  PlistDecodeResult decoded = BinaryPlistReader::decode(bytes);
  if (!decoded) return std::nullopt;
  const ValueDictionary* archive = decoded.value->dictionaryValue();
  // With exactly two entries, finding both keys below also proves that there is no extra one.
  if (!archive || archive->size() != 2) return std::nullopt;
  const Value* version = archive->find(kVersionKey);
  const Value* root = archive->find(kRootKey);
  // Kinds are checked before the numbers are read, so a version stored as the string "1" is
  // refused.
  if (!version || !root || version->kind() != Value::Kind::Integer || root->kind() != Value::Kind::Integer) {
    return std::nullopt;
  }
  if (version->int64Value() != kArchiveVersion) return std::nullopt;
  return root->int64Value();  // none above 2^63-1
}

}  // namespace hvx
