// Feeds arbitrary bytes, as the paired device could send them, to the socket-pair message
// decoder. A message it gives must encode to bytes that decode again to the same encoding.
#include <cstdlib>
#include <span>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  const hvx::Data encoded = message->underlyingData();
  auto again = HVXSocketPairMessage::messageWithData(encoded);
  if (!again || again->underlyingData() != encoded || again->command() != message->command()) std::abort();
  return 0;
}
