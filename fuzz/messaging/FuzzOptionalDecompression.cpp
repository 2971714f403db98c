// Arbitrary bytes as a peer's or the server's payload: optionally inflated within the output cap
// and ratio, then read as an encoded dictionary. What is not a gzip member passes unchanged;
// nothing inflates past the limits; a dictionary that decodes writes back and reads back equal.
#include <algorithm>
#include <cstdlib>

#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::optional<hvx::Data> payload = hvx::_PXOptionallyDecompressData(input);
  if (!payload) {
    if (!hvx::_PXIsGzippedData(input)) std::abort();  // only a gzip member is ever refused
    return 0;
  }
  if (!hvx::_PXIsGzippedData(input) && !std::equal(payload->begin(), payload->end(), input.begin(), input.end())) {
    std::abort();
  }
  if (payload->size() > hvx::DecompressionLimits::maxOutputFor(size) && payload->size() != size) std::abort();
  std::optional<hvx::ValueDictionary> dictionary = QJDecodeDictionary(*payload);
  if (!dictionary) return 0;
  std::optional<hvx::Data> encoded = QJEncodeDictionary(*dictionary);
  if (!encoded) std::abort();
  std::optional<hvx::ValueDictionary> again = QJDecodeDictionary(*encoded);
  if (!again || !(*again == *dictionary)) std::abort();
  return 0;
}
