// Feeds an HTTP answer to the delivery's response decoder. The first byte picks the status
// (its low bit: 200 or 500) and how the rest arrives (plain, as gzip bytes, compressed here
// first so that the inflated bytes reach the property-list reader, or in an unknown encoding).
// Exactly one of response and error comes back; an error always names its status.
#include <cstdlib>

#include "platform/delivery/DeliveryResponse.h"
#include "platform/gzip/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> body(data + 1, size - 1);
  const int64_t status = (mode & 1) ? 500 : 200;
  const char* encoding = "";
  hvx::Data compressed;
  switch ((mode >> 1) & 3) {
    case 1:
      encoding = "gzip";
      break;
    case 2: {
      std::optional<hvx::Data> member = hvx::gzip::compress(body);
      if (!member) return 0;
      compressed = std::move(*member);
      body = compressed;
      encoding = "gzip";
      break;
    }
    case 3:
      encoding = "compress";
      break;
    default:
      break;
  }
  hvx::delivery::DeliveryResponse decoded = hvx::delivery::decodeDeliveryResponse(status, encoding, body);
  if (decoded.response.has_value() == decoded.error.has_value()) std::abort();
  if (decoded.error && !decoded.error->userInfo().find("http-status")) std::abort();
  if (decoded.response && status != 200) std::abort();
  if (decoded.response) (void)hvx::Value(*decoded.response).description();
  return 0;
}
