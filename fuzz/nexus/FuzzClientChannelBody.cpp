// Parses arbitrary bytes as a client-channel slot body, with and without metadata. A body that
// parses must lie inside the input and write back to the same bytes; one that does not must be
// too short for its prefix or claim more metadata than it holds.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "platform/nexus/DatagramBody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  for (bool hasMetadata : {false, true}) {
    auto parts = platform::parseDatagramBody(body, hasMetadata);
    if (!parts) {
      if (!hasMetadata) std::abort();
      if (size >= 2 && ((size_t{data[0]} << 8) | data[1]) + 2 <= size) std::abort();
      continue;
    }
    if (parts->metadata.size() + parts->datagram.size() + (hasMetadata ? 2 : 0) != size) std::abort();
    auto again = platform::makeDatagramBody(parts->datagram, parts->metadata, hasMetadata);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  }
  return 0;
}
