#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"

#include <algorithm>

namespace hvx::delivery {

int64_t maxPayloadSize(int64_t maxMessageSize, int64_t maxLargeMessageSize, bool useLargeSize) {
  const int64_t chosen = useLargeSize && maxLargeMessageSize > maxMessageSize ? maxLargeMessageSize : maxMessageSize;
  // Limits from outside may be anything: in range, the arithmetic below neither overflows nor
  // leaves the range of the float it passes through.
  const int64_t s = std::clamp<int64_t>(chosen, 0, kLargestPushLimit);
  const float f = useLargeSize ? 0.9f : 0.6f;
  const auto a = static_cast<int64_t>(f * static_cast<float>(s));
  const int64_t b = std::min(a, s - 1000);
  return std::max<int64_t>(0, static_cast<int64_t>(static_cast<double>(b) * 0.8));
}

bool sendsAsAttachment(std::optional<int64_t> command, std::optional<int64_t> payloadSize, int64_t maxPayload,
                       bool forced) {
  if (command == kAttachmentPointerCommand) return false;
  return forced || (payloadSize && *payloadSize >= maxPayload);
}

int64_t sendCodeForServerResult(int64_t resultCode) {
  const auto unsignedCode = static_cast<uint32_t>(resultCode);
  return unsignedCode < 2 || resultCode == 1002 || resultCode == 1003 ? 0 : 2;
}

}  // namespace hvx::delivery
