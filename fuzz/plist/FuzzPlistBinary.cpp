// Feeds arbitrary bytes to the binary property-list reader. Whatever it accepts must write
// back and read back equal.
#include <cstdlib>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error.empty()) std::abort();
    return 0;
  }
  (void)decoded.value->description();
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(*decoded.value);
  if (!encoded) std::abort();  // a value the reader built is always writable
  hvx::PlistDecodeResult again = hvx::BinaryPlistReader::decode(*encoded.bytes);
  if (!again || !(*again.value == *decoded.value)) std::abort();
  return 0;
}
