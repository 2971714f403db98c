/*
 * Turns the registration blob's bytes into a dictionary with its version and back, holding both
 * directions to one byte cap and one set of expansion limits, and reporting a refusal as error
 * text in the result.
 */
#include "HVXAgent/registration/RegistrationBlobCodec.h"

#include "HVXAgent/registration/api/RegistrationDictionaryKeys.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/PlistDictionaryDecoder.h"

namespace hvx::registration {

hvx::PlistLimits registrationBlobLimits() {
  hvx::PlistLimits limits;
  // A binary property list can refer to one object many times, so its expanded size, here up to 16
  // MiB, is bounded apart from the 4 MiB of bytes.
  limits.maxExpandedValues = uint64_t{1} << 18;
  limits.maxExpandedBytes = uint64_t{16} << 20;
  return limits;
}

DecodedRegistrationBlob decodeRegistrationBlob(std::span<const uint8_t> bytes) {
  DecodedRegistrationBlob result;
  hvx::PlistDictionaryResult decoded =
      hvx::decodePlistDictionary(bytes, kMaxRegistrationBlobBytes, registrationBlobLimits());
  if (!decoded) {
    result.error = decoded.error;
    return result;
  }
  if (const hvx::Value* version = decoded.dictionary->find(keys::kBlobVersion)) {
    std::optional<uint64_t> number = version->uint64Value();
    if (!number) {
      result.error = "\"version\" is not a non-negative integer";
      return result;
    }
    result.version = *number;
  }
  // Set last: the dictionary makes the result true, and `version` points into the one moved from
  // here.
  result.dictionary = std::move(*decoded.dictionary);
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
