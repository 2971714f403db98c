// Feeds frames from the conference to a legacy session's receive path over the real packet
// transform: a frame is delivered only when it is 5 to 1472 bytes with the E0 00 marker, and then
// as its payload; a frame sealed by the peer's side of the same key opens to what was sealed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "HVXAgent/sessions/session/LegacyFrames.h"
#include "HVXAgent/tunnel/SessionPacketTransform.h"

namespace {

std::unique_ptr<HVXSessionPacketTransform> legacyFrameFuzzTransform(bool initiator) {
  uint8_t key[60];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::unique_ptr<HVXSessionPacketTransform> transform = hvx::tunnel::makeSessionPacketTransforms()->makeTransform();
  if (initiator ? transform->setUp(key, true, 0x11111111, 100, 0x22222222, 200, true)
                : transform->setUp(key, false, 0x22222222, 200, 0x11111111, 100, true))
    std::abort();
  return transform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<HVXSessionPacketTransform> receiver = legacyFrameFuzzTransform(false);
  const std::span<const uint8_t> frame(data, size);
  hvx::Data payload;
  uint16_t marker = 0;
  int32_t result = 0;
  const hvx::sessions::LegacyFrameVerdict verdict = hvx::sessions::openLegacyFrame(frame, *receiver, payload, marker, result);
  const bool shaped = size > 4 && size <= 1472 && data[0] == 0xE0 && data[1] == 0x00;
  if (verdict == hvx::sessions::LegacyFrameVerdict::deliver && (!shaped || payload.size() != size - 4)) std::abort();
  if (shaped && verdict != hvx::sessions::LegacyFrameVerdict::deliver &&
      verdict != hvx::sessions::LegacyFrameVerdict::transformError)
    std::abort();
  if (size < 2 || size > 1468) return 0;
  // The input's first two bytes as a sequence, the rest as a payload the peer seals; a fresh pair
  // of transforms, since a receiver places a sequence by the ones it has seen.
  std::unique_ptr<HVXSessionPacketTransform> sender = legacyFrameFuzzTransform(true);
  std::unique_ptr<HVXSessionPacketTransform> freshReceiver = legacyFrameFuzzTransform(false);
  const uint16_t sequence = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const std::span<const uint8_t> plain = frame.subspan(2);
  hvx::Data sealed;
  if (!hvx::sessions::sealLegacyFrame(plain, sequence, *sender, sealed, result)) return 0;
  hvx::Data opened;
  const hvx::sessions::LegacyFrameVerdict back = hvx::sessions::openLegacyFrame(sealed, *freshReceiver, opened, marker, result);
  if (plain.empty()) {
    if (back != hvx::sessions::LegacyFrameVerdict::tooShort) std::abort();
  } else if (back != hvx::sessions::LegacyFrameVerdict::deliver || opened != hvx::Data(plain.begin(), plain.end())) {
    std::abort();
  }
  return 0;
}
