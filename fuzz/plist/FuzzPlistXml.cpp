// Feeds arbitrary bytes to the XML property-list reader. Whatever it accepts and XML can
// hold must write back and read back equal, in XML and in binary.
#include <cstdlib>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error.empty()) std::abort();
    return 0;
  }
  (void)decoded.value->description();
  // Character references can bring in characters XML may not hold; the writer refuses those.
  if (hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(*decoded.value)) {
    hvx::PlistDecodeResult again = hvx::XmlPlistReader::decode(*xml.bytes);
    if (!again || !(*again.value == *decoded.value)) std::abort();
  }
  // Text that is not UTF-8 passes through pugixml; the binary writer refuses it.
  if (hvx::PlistEncodeResult binary = hvx::BinaryPlistWriter::encode(*decoded.value)) {
    hvx::PlistDecodeResult again = hvx::BinaryPlistReader::decode(*binary.bytes);
    if (!again || !(*again.value == *decoded.value)) std::abort();
  }
  return 0;
}
