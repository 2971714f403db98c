#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::radiod {

// The scripted faults of one direction of a device pair (docs/formats.md, "Radio simulator",
// faults). Counts go down as traffic uses them; rates draw from platform::Random, which the
// simulator seeds with --seed. Used on the simulator's queue only.
struct RadioFaults {
  int64_t drop = 0;
  double dropRate = 0;
  int64_t corrupt = 0;
  double corruptRate = 0;
  int64_t corruptBytes = 0;
  uint8_t corruptMask = 1;
  int64_t slow = 0;  // bytes per second on pipes; 0: not slowed
  int64_t refuseConnects = 0;

  // The faults of an admin body ("from" and "to" are the caller's). None with a reason for a
  // value of the wrong kind or out of range.
  static std::optional<RadioFaults> fromDictionary(const hvx::ValueDictionary& body, std::string* error);
  // The keys that are set (the mask only beside a corruption).
  hvx::ValueDictionary dictionary() const;
  bool empty() const;

  // Whether the next datagram is dropped (using up a count or drawing for the rate).
  bool takeDrop();
  // Corrupts the next datagram when a count or the rate says so: one byte at a drawn index
  // XORed with the mask. True when it changed `datagram`.
  bool takeCorruption(hvx::Data& datagram);
  // XORs the mask into as many of `bytes` (from the start) as the byte count still covers.
  void corruptPipeBytes(uint8_t* bytes, size_t length);
  // Whether the next connect request is refused.
  bool takeRefusal();
};

}  // namespace hvx::radiod
