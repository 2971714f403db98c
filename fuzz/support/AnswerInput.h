#pragma once

// What the targets that feed a server's answer into the daemon share: the process set up once
// (PrepareProcess.h), and the input read as a mode byte and the answer's binary property list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/support/PrepareProcess.h"
#include "platform/plist/BinaryPlistReader.h"

namespace hvx::fuzz {

// A server's answer as fuzz bytes: what the binary property list reader made of them.
struct Answer {
  hvx::PlistDecodeResult decoded;
  // The answer's dictionary; null when the bytes are no property list or hold no dictionary.
  const hvx::ValueDictionary* dictionary() const { return decoded ? decoded.value->dictionaryValue() : nullptr; }
};

inline Answer readAnswer(std::span<const uint8_t> bytes) { return Answer{hvx::BinaryPlistReader::decode(bytes)}; }

// The input of a target that drives one exchange: the first byte picks the target's mode (what
// each bit does is the target's own), the rest is the answer.
struct ModeAndAnswer {
  uint8_t mode = 0;
  Answer answer;
};

// None for an empty input.
inline std::optional<ModeAndAnswer> readModeAndAnswer(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  return ModeAndAnswer{data[0], readAnswer(std::span<const uint8_t>(data + 1, size - 1))};
}

}  // namespace hvx::fuzz
