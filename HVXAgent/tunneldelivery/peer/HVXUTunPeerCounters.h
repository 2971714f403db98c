#pragma once

#include <cstdint>

#include "platform/value/Value.h"

namespace hvx::tunneldelivery {

// A statistics counter read as an unsigned integer: 0 when missing or negative, a fractional
// time or a date (seconds since 2001) without its fraction.
inline uint64_t hvxUTunPeerCounterValue(const hvx::Value* value) {
  if (!value) return 0;
  if (auto u = value->uint64Value()) return *u;
  if (auto d = value->doubleValue(); d && *d > 0) return static_cast<uint64_t>(*d);
  if (auto date = value->dateValue(); date && date->secondsSince2001 > 0) {
    return static_cast<uint64_t>(date->secondsSince2001);
  }
  return 0;
}

}  // namespace hvx::tunneldelivery
