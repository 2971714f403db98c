// Decodes arbitrary bytes as a client's request on the client-channel agent socket. A request
// that decodes must encode back to the same bytes; the assignment and refusal decoders must
// never read past the input.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "platform/netagent/NetworkAgentMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> message(data, size);
  if (auto request = platform::decodeNetworkAgentRequest(message)) {
    if (request->host.empty() || request->host.size() > platform::kNetworkAgentMaxHostBytes) std::abort();
    auto encoded = platform::encodeNetworkAgentRequest(*request);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  }
  (void)platform::decodeNexusAssignment(message);
  (void)platform::decodeNetworkAgentRefusal(message);
  return 0;
}
