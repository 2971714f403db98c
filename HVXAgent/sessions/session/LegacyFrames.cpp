/*
 * Converts between wire frames and plain payloads, one function per direction, both using the same
 * four-byte header. The caller supplies the transform, and the sequence when sealing; when
 * opening, the sequence comes from the frame itself.
 */
#include "HVXAgent/sessions/session/LegacyFrames.h"

#include <algorithm>

namespace hvx::sessions {

LegacyFrameVerdict openLegacyFrame(std::span<const uint8_t> frame, HVXSessionPacketTransform& transform,
                                   hvx::Data& payload, uint16_t& marker, int32_t& transformResult) {
  if (frame.size() > kLegacyFrameMaxLength) return LegacyFrameVerdict::tooLong;
  // A bare four-byte header is refused too, so the transform gets at least one byte. Both length
  // refusals leave `marker` unset.
  if (frame.size() <= kLegacyFrameHeaderLength) return LegacyFrameVerdict::tooShort;
  marker = static_cast<uint16_t>((frame[0] << 8) | frame[1]);
  if (marker != kLegacyFrameMarkerValue) return LegacyFrameVerdict::wrongMarker;
  // Big-endian: bytes 01 02 give 0x0102, which is 258.
  const uint16_t sequence = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
  payload.assign(frame.begin() + kLegacyFrameHeaderLength, frame.end());
  transformResult = transform.transformReceive(sequence, payload);
  if (transformResult != HVXSessionPacketTransform::kOK) return LegacyFrameVerdict::transformError;
  return LegacyFrameVerdict::deliver;
}

bool sealLegacyFrame(std::span<const uint8_t> data, uint16_t sequence, HVXSessionPacketTransform& transform,
                     hvx::Data& frame, int32_t& transformResult) {
  frame.assign(kLegacyFrameHeaderLength + data.size(), 0);
  std::copy(data.begin(), data.end(), frame.begin() + kLegacyFrameHeaderLength);
  // The span skips the header and has a fixed size, so encryption happens in place and cannot
  // change the length.
  transformResult =
      transform.transformSend(sequence, std::span<uint8_t>(frame.data() + kLegacyFrameHeaderLength, data.size()));
  // On failure `frame` is already resized and its header is still zero, so it must not be sent.
  if (transformResult != HVXSessionPacketTransform::kOK) return false;
  frame[0] = static_cast<uint8_t>(kLegacyFrameMarkerValue >> 8);
  frame[1] = static_cast<uint8_t>(kLegacyFrameMarkerValue & 0xFF);
  frame[2] = static_cast<uint8_t>(sequence >> 8);
  frame[3] = static_cast<uint8_t>(sequence & 0xFF);
  return true;
}

}  // namespace hvx::sessions
