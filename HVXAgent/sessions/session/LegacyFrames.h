#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "HVXAgent/tunnel/api/HVXSessionPacketTransforms.h"
#include "platform/value/Data.h"

namespace hvx::sessions {

// A legacy session's frames between the conference and its client: E0 00, the sequence u16
// big-endian, the payload encrypted under that sequence (docs/formats.md, "Legacy sessions").
inline constexpr size_t kLegacyFrameHeaderLength = 4;
inline constexpr size_t kLegacyFrameMaxLength = 1472;
inline constexpr uint16_t kLegacyFrameMarkerValue = 0xE000;

enum class LegacyFrameVerdict { deliver, tooLong, tooShort, wrongMarker, transformError };

// Checks and decrypts a frame from the conference. deliver: `payload` holds the plain payload.
// `marker` and `transformResult` tell the refusals apart for the log.
LegacyFrameVerdict openLegacyFrame(std::span<const uint8_t> frame, HVXSessionPacketTransform& transform,
                                   hvx::Data& payload, uint16_t& marker, int32_t& transformResult);

// Encrypts `data` under `sequence` into a frame; false (with the transform's result) on a
// transform error.
bool sealLegacyFrame(std::span<const uint8_t> data, uint16_t sequence, HVXSessionPacketTransform& transform,
                     hvx::Data& frame, int32_t& transformResult);

}  // namespace hvx::sessions
