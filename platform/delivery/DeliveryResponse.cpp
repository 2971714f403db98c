/*
 * Turns one HTTP answer into either a response dictionary or a bad-response error, in steps that
 * each return early on failure. Status and size are checked first, then the body is inflated if it
 * is gzipped, decoded as a binary property list and checked for a dictionary at the top. Each
 * failure leaves through refused, which builds its error with badResponseError, so the result
 * holds one of the two fields and not both.
 */
#include "platform/delivery/DeliveryResponse.h"

#include <string>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {
namespace {

DeliveryResponse refused(int64_t httpStatus, std::string reason) {
  DeliveryResponse result;
  result.error = badResponseError(httpStatus, std::move(reason));
  return result;
}

}  // namespace

HVXError badResponseError(int64_t httpStatus, std::string reason) {
  HVXError error = hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorBadResponse, std::move(reason));
  // The error is rebuilt from a copy of its userInfo, so the "reason" already in it is kept.
  // Status 404 gives both "reason" and "http-status" 404.
  hvx::ValueDictionary info = error.userInfo();
  info.set("http-status", hvx::Value(httpStatus));
  return HVXError(error.domain(), error.code(), std::move(info));
}

DeliveryResponse decodeDeliveryResponse(int64_t httpStatus, std::string_view contentEncoding,
                                        std::span<const uint8_t> body) {
  if (httpStatus != 200) return refused(httpStatus, "the server answered HTTP " + std::to_string(httpStatus));
  // A body of exactly 8 MiB (8388608 bytes) still passes; one byte more is refused.
  if (body.size() > kMaxResponseBodyBytes) return refused(httpStatus, "the answer is too large");
  // Declared out here because plist is only a view: after gzip it points into these bytes, which
  // must outlive the decoding below.
  hvx::Data inflated;
  std::span<const uint8_t> plist = body;
  if (asciiEqualIgnoringCase(contentEncoding, "gzip")) {
    hvx::gzip::InflateResult result = hvx::gzip::decompress(body, kMaxInflatedResponseBytes);
    // Tested before the general check so that an oversized answer is not reported as invalid gzip.
    if (result.status == hvx::gzip::InflateStatus::tooLarge) return refused(httpStatus, "the answer inflates too far");
    if (result.status != hvx::gzip::InflateStatus::ok) return refused(httpStatus, "the answer is not valid gzip");
    inflated = std::move(result.bytes);
    plist = inflated;
  } else if (!contentEncoding.empty() && !asciiEqualIgnoringCase(contentEncoding, "identity")) {
    return refused(httpStatus, "the answer has an unknown content encoding");
  }
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(plist);
  if (!decoded) return refused(httpStatus, "the answer is not a binary property list: " + decoded.error);
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) return refused(httpStatus, "the answer is not a dictionary");
  DeliveryResponse result;
  result.response = *dictionary;
  return result;
}

}  // namespace hvx::delivery
