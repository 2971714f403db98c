#pragma once

#include <cstdint>

namespace hvx {

// What the dispatch of a decoded call did.
enum class DispatchOutcome : uint8_t {
  Performed,              // the operation's handler (or listener method) was called once
  DroppedWithoutHandler,  // the operation has no handler: nothing was called, nothing changed
};

}  // namespace hvx
