#pragma once

#include <cstdint>
#include <string_view>

#include "HVXAgent/core/ipc/DaemonRequest.h"

namespace hvx {

// Where the daemon performs the handler of a request (docs/formats.md, "Request queues").
enum class RequestQueue : uint8_t {
  // The serial queue of the priority the message names (100, 200, 300); the main queue for
  // none or 0.
  OfItsPriority,
  // The main queue whatever priority the message names: the handler works on state that
  // belongs to the main queue (the push topics and commands, the main queue's broadcasts).
  Main,
};

// The queue of `request`'s handler. Any thread.
RequestQueue requestQueue(DaemonRequest request);

// The queue of the request with this selector; OfItsPriority for a selector outside the
// request table (such a request is refused when it is decoded). Any thread.
RequestQueue requestQueueForSelector(std::string_view selector);

}  // namespace hvx
