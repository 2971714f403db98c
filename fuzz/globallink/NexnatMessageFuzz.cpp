// Reads arbitrary bytes as a NAT-discovery answer: only 16 bytes are taken, the external address
// is always IPv4, and a message written back is 16 bytes again.
#include <netinet/in.h>

#include <cstdlib>

#include "HVXAgent/globallink/nexnat/HVXNexnatMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HVXNexnatMessage message(HVXNexnatMessage::kTypeResponse, nullptr);
  const bool read = message.readInputLength(data, size);
  if (read != (size == HVXNexnatMessage::kLength)) std::abort();
  if (!read) return 0;
  if (message.external()->sa_family != AF_INET) std::abort();
  uint8_t written[HVXNexnatMessage::kLength];
  size_t length = 0;
  if (!message.writeOutputLength(written, &length) || length != HVXNexnatMessage::kLength) std::abort();
  return 0;
}
