#pragma once

#include <optional>
#include <string>

#include "platform/ipc/IpcMessage.h"

namespace platform {

// What a connection's event handler is given: a message (or event) the peer sent, or one of
// the error events.
//
//   connectionInvalid      the connection has ended for good: the peer closed it or reset it,
//                          it broke the framing, its send queue overran, or this side cancelled
//                          it. Always the last event, delivered exactly once.
//   connectionInterrupted  the connection ended abnormally at the transport (a reset by the
//                          peer, a send queue past its bound, a failed send); it is followed at
//                          once by connectionInvalid. Handlers log it and wait for the invalid.
//   terminationImminent    never delivered on Linux; kept so that handlers name every case.
struct IpcPeerEvent {
  enum class Type { message, connectionInvalid, connectionInterrupted, terminationImminent };

  Type type = Type::message;
  std::optional<IpcMessage> message;  // with Type::message; the handler may take its descriptors
  std::string reason;                 // with the error types, for logs

  bool isError() const { return type != Type::message; }
  static const char* typeName(Type type);
};

// A reply handler's one result: the reply, or why there is none (the connection ended first,
// or the message could not be sent).
struct IpcReply {
  std::optional<IpcMessage> message;
  std::string error;

  explicit operator bool() const { return message.has_value(); }
};

}  // namespace platform
