// Feeds frames from the conference to a legacy session's receive path over the real packet
// transform: a frame is delivered only when it is 5 to 1472 bytes with the E0 00 marker, and then
// as its payload; a frame sealed by the peer's side of the same key opens to what was sealed, the
// first time its sequence arrives.
//
// The input is a run of at most 16 records, each a flags byte, a sequence (u16 big-endian), a
// length byte and that many bytes. Flags bit 0 set: the bytes are a payload the peer seals under
// the sequence; clear: they are a frame as it stands. One pair of transforms, made for the input,
// takes them in order, so that sequences repeat, go back and wrap as a conference's may.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

// A frame as it stands: delivered only when shaped, and then as its payload.
void legacyFrameFuzzRaw(std::span<const uint8_t> frame, HVXSessionPacketTransform& receiver) {
  hvx::Data payload;
  uint16_t marker = 0;
  int32_t result = 0;
  const hvx::sessions::LegacyFrameVerdict verdict = hvx::sessions::openLegacyFrame(frame, receiver, payload, marker, result);
  const bool shaped = frame.size() > 4 && frame.size() <= 1472 && frame[0] == 0xE0 && frame[1] == 0x00;
  if (verdict == hvx::sessions::LegacyFrameVerdict::deliver && (!shaped || payload.size() != frame.size() - 4)) {
    std::abort();
  }
  if (shaped && verdict != hvx::sessions::LegacyFrameVerdict::deliver &&
      verdict != hvx::sessions::LegacyFrameVerdict::transformError)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<HVXSessionPacketTransform> sender = legacyFrameFuzzTransform(true);
  std::unique_ptr<HVXSessionPacketTransform> receiver = legacyFrameFuzzTransform(false);
  // Set while everything the receiver met was sealed here, each under the sequence after the
  // one before: such a stream must open to what was sealed, frame by frame.
  bool inOrder = true;
  std::optional<uint16_t> lastSealed;
  size_t at = 0;
  for (int record = 0; record < 16 && at + 4 <= size; ++record) {
    const bool seal = data[at] & 1;
    const uint16_t sequence = static_cast<uint16_t>((data[at + 1] << 8) | data[at + 2]);
    const size_t length = std::min<size_t>(data[at + 3], size - at - 4);
    // Each record's bytes in a buffer of their own size, so that any read past them is caught.
    const hvx::Data bytes(data + at + 4, data + at + 4 + length);
    at += 4 + length;
    if (!seal) {
      legacyFrameFuzzRaw(bytes, *receiver);
      inOrder = false;
      continue;
    }
    hvx::Data sealed;
    int32_t result = 0;
    if (!hvx::sessions::sealLegacyFrame(bytes, sequence, *sender, sealed, result)) continue;
    hvx::Data opened;
    uint16_t marker = 0;
    const hvx::sessions::LegacyFrameVerdict back = hvx::sessions::openLegacyFrame(sealed, *receiver, opened, marker, result);
    if (bytes.empty()) {
      if (back != hvx::sessions::LegacyFrameVerdict::tooShort) std::abort();
      continue;
    }
    inOrder = inOrder && (!lastSealed || sequence == static_cast<uint16_t>(*lastSealed + 1));
    lastSealed = sequence;
    if (inOrder && (back != hvx::sessions::LegacyFrameVerdict::deliver || opened != bytes)) std::abort();
    if (back == hvx::sessions::LegacyFrameVerdict::deliver && opened.size() != bytes.size()) std::abort();
  }
  return 0;
}
