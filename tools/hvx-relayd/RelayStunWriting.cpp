/*
 * Fills in error attributes and serializes messages into byte buffers for the relay's answers.
 */
#include "tools/hvx-relayd/RelayStunWriting.h"

#include <algorithm>
#include <cstring>

namespace hvx::relayd {
namespace {

constexpr size_t kRelayStunAnswerCapacity = 1600;

}  // namespace

void relayAddErrorCode(HVXStunMessage& message, int code, const char* reason) {
  HVXStunAttribute error{};
  error.type = kHVXStunAttrErrorCode;
  // Code 486 is stored as class 4 and number 86.
  error.value.errorCode.errorClass = code / 100;
  error.value.errorCode.errorNumber = code % 100;
  // `len` carries the size, so no terminator is copied.
  error.value.errorCode.len =
      static_cast<int32_t>(std::min(std::strlen(reason), static_cast<size_t>(kHVXStunErrorReasonCapacity)));
  std::memcpy(error.value.errorCode.errorReason, reason, static_cast<size_t>(error.value.errorCode.len));
  message.addAttribute(&error);
}

hvx::Data relayStunWritten(HVXStunMessage& message, bool internal) {
  // Written into a full-size buffer first, then cut to the length the writer reports.
  hvx::Data bytes(kRelayStunAnswerCapacity);
  int32_t length = 0;
  if (!message.writeOutputLengthInternal(bytes, &length, internal)) return {};
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

}  // namespace hvx::relayd
