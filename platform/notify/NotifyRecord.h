#pragma once

#include <cstdint>

namespace platform {

// What a notify state file holds: the name's 64-bit state and the count of its posts.
struct NotifyRecord {
  uint64_t state = 0;
  uint64_t generation = 0;
  friend bool operator==(const NotifyRecord&, const NotifyRecord&) = default;
};

}  // namespace platform
