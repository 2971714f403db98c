#pragma once

#include <cstdint>

namespace hvx {

// The property list's uid kind: a small unsigned integer that indexes something outside the
// value (an IPC frame uses it for the descriptors it carries).
struct Uid {
  uint64_t value = 0;

  friend bool operator==(const Uid&, const Uid&) = default;
};

}  // namespace hvx
