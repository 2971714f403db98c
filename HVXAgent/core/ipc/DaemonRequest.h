#pragma once

#include <cstdint>

namespace hvx {

// The requests of HVXDaemonProtocol, one enumerator per operation named after its C++ method, in
// table order (the value is the operation's index in ProtocolTable::daemonProtocol()).
enum class DaemonRequest : uint16_t {
#define HVX_REQUEST(family, selector, method, disposition, ...) method,
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
};

}  // namespace hvx
