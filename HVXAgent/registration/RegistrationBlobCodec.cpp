#include "HVXAgent/registration/RegistrationBlobCodec.h"

#include <algorithm>
#include <string_view>

#include "HVXAgent/registration/api/RegistrationDictionaryKeys.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/XmlPlistReader.h"

namespace hvx::registration {
namespace {

constexpr std::string_view kBinaryMagic = "bplist";

bool startsWithBinaryMagic(std::span<const uint8_t> bytes) {
  return bytes.size() >= kBinaryMagic.size() &&
         std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

hvx::PlistLimits registrationBlobLimits() {
  hvx::PlistLimits limits;
  limits.maxExpandedValues = uint64_t{1} << 18;
  limits.maxExpandedBytes = uint64_t{16} << 20;
  return limits;
}

DecodedRegistrationBlob decodeRegistrationBlob(std::span<const uint8_t> bytes) {
  DecodedRegistrationBlob result;
  if (bytes.size() > kMaxRegistrationBlobBytes) {
    result.error = "blob of " + std::to_string(bytes.size()) + " bytes is over the limit of " +
                   std::to_string(kMaxRegistrationBlobBytes);
    return result;
  }
  hvx::PlistDecodeResult decoded = startsWithBinaryMagic(bytes) ? hvx::BinaryPlistReader::decode(bytes, registrationBlobLimits())
                                                                : hvx::XmlPlistReader::decode(bytes);
  if (!decoded) {
    result.error = decoded.error;
    return result;
  }
  const hvx::ValueDictionary* top = decoded.value->dictionaryValue();
  if (!top) {
    result.error = std::string("top value is ") + hvx::Value::kindName(decoded.value->kind()) + ", not a dictionary";
    return result;
  }
  if (const hvx::Value* version = top->find(keys::kBlobVersion)) {
    std::optional<uint64_t> number = version->uint64Value();
    if (!number) {
      result.error = "\"version\" is not a non-negative integer";
      return result;
    }
    result.version = *number;
  }
  result.dictionary = *top;
  return result;
}

hvx::PlistEncodeResult encodeRegistrationBlob(const hvx::ValueDictionary& blob) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(blob), registrationBlobLimits());
  if (encoded && encoded.bytes->size() > kMaxRegistrationBlobBytes) {
    hvx::PlistEncodeResult refused;
    refused.error = "blob of " + std::to_string(encoded.bytes->size()) + " bytes is over the limit of " +
                    std::to_string(kMaxRegistrationBlobBytes);
    return refused;
  }
  return encoded;
}

}  // namespace hvx::registration
