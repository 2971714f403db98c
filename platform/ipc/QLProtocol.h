#pragma once

#include <optional>
#include <string_view>

#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/QLInvocation.h"

class QLMessageContext;

// A protocol of calls that travel over IPC (the daemon's request table, its event table, the
// agents' tables): its name, its operations, and the one encoding of a call as a message that
// both ends use. Generated tables implement it; proxies only forward through it.
class QLProtocol {
 public:
  virtual ~QLProtocol() = default;

  virtual std::string_view name() const = 0;

  // True when the protocol has an operation of that selector.
  virtual bool hasSelector(std::string_view selector) const = 0;

  // The call a received message carries. Success: the invocation, with the message's
  // descriptors moved into it. Failure: none, for a message that does not decode against the
  // protocol (unknown selector, wrong argument count or kinds); the caller drops it and keeps
  // the connection. With `forceSecureCoding` every argument's kind is checked against the
  // table. Any thread.
  virtual std::optional<QLInvocation> decodeInvocation(platform::IpcMessage& message,
                                                       bool forceSecureCoding) const = 0;

  // The message that carries `invocation` (of kind event when sent by an event proxy), with
  // duplicates of its descriptors so one invocation can go to several peers. Failure: none,
  // when the invocation does not fit the protocol. `context` may be null. Any thread.
  virtual std::optional<platform::IpcMessage> encodeInvocation(const QLInvocation& invocation,
                                                               const QLMessageContext* context) const = 0;
};
