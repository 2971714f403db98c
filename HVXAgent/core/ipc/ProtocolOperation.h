#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "HVXAgent/core/api/ArgumentKind.h"

namespace hvx {

// Which way an operation goes: a request from a client to the daemon, or an event from the
// daemon to a client.
enum class ProtocolDirection : uint8_t { Request, Event };

// What the daemon does with a request that decoded.
enum class OperationDisposition : uint8_t {
  Handled,         // performed by its handler
  WithoutHandler,  // dropped without effect: the daemon has no handler for it
  FromHandOver,    // built only from a descriptor hand-over message, never sent as a plain call
};

// One operation of a table, as generated from the operation lists. Immutable; any thread.
struct ProtocolOperation {
  ProtocolDirection direction;
  uint16_t index;                // position in its table, and the value of its DaemonRequest or DaemonEvent
  std::string_view selector;     // "enableAccount:", "rollKeys"
  std::string_view family;       // "AccountsAndRegistration"
  std::string_view method;       // C++ name of the call: "enableAccount"
  std::string_view handler;      // C++ name of the daemon's handler of a request: "enableAccountMessageContext";
                                 // empty for events and for requests without handler
  std::span<const ArgumentKind> arguments;
  OperationDisposition disposition;
};

}  // namespace hvx
