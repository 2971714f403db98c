#pragma once

#include <cstdint>

namespace hvx {

// The events of HVXDaemonListenerProtocol, one enumerator per operation named after its C++
// method, in table order (the value is the operation's index in
// ProtocolTable::daemonListenerProtocol()).
enum class DaemonEvent : uint16_t {
#define HVX_EVENT(family, selector, method, ...) method,
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
};

}  // namespace hvx
