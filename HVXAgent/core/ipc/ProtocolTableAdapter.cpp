/*
 * Presents a protocol table to the IPC proxies as their protocol. Inbound, the message body is
 * decoded against the table, the call adopts the message's descriptors and becomes an invocation.
 * Outbound, the invocation is checked, encoded, framed by the table's direction and given
 * duplicated descriptors. Either way, what does not fit the table yields none.
 */
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"

#include <fcntl.h>

#include <utility>

#include "HVXAgent/core/ipc/ArgumentChecker.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/InvocationCalls.h"
#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"

namespace hvx {

const std::shared_ptr<const QLProtocol>& ProtocolTableAdapter::daemonProtocol() {
  // Never destroyed: proxies on other threads may still hold it while statics are torn down.
  static const auto* protocol =
      new std::shared_ptr<const QLProtocol>(std::make_shared<ProtocolTableAdapter>(ProtocolTable::daemonProtocol()));
  return *protocol;
}

const std::shared_ptr<const QLProtocol>& ProtocolTableAdapter::daemonListenerProtocol() {
  static const auto* protocol = new std::shared_ptr<const QLProtocol>(
      std::make_shared<ProtocolTableAdapter>(ProtocolTable::daemonListenerProtocol()));
  return *protocol;
}

std::optional<QLInvocation> ProtocolTableAdapter::decodeInvocation(platform::IpcMessage& message, bool) const {
  // Decoding needs just the number of descriptors; the descriptors themselves move once the body
  // has been accepted.
  CallDecodeResult decoded = decodeCall(Value(message.body()), table_, message.descriptorCount());
  if (!decoded) {
    QLWarn(platform::kIpcLog, "IPC: dropping a call that does not decode against %s: %s", table_.name(),
           decoded.refusal);
    return std::nullopt;
  }
  if (!decoded.call->adoptDescriptors(std::move(message.descriptors()))) return std::nullopt;
  message.descriptors().clear();
  return invocationFromDecodedCall(std::move(*decoded.call));
}

std::optional<platform::IpcMessage> ProtocolTableAdapter::encodeInvocation(const QLInvocation& invocation,
                                                                           const QLMessageContext*) const {
  const ProtocolOperation* operation = table_.find(invocation.selector);
  if (!operation) return std::nullopt;
  // Must come before the encoding: the hand-over branch reads two arguments without looking at the
  // size again.
  if (!checkCallArguments(*operation, invocation.arguments, invocation.descriptors.size()).accepted()) {
    return std::nullopt;
  }
  Value body = operation->disposition == OperationDisposition::FromHandOver
                   ? encodeDescriptorHandOver(invocation.arguments[0], invocation.arguments[1])
                   : encodeCall(invocation.selector, invocation.arguments);
  const ValueDictionary* entries = body.dictionaryValue();
  if (!entries) return std::nullopt;
  platform::IpcMessage message(*entries, table_.direction() == ProtocolDirection::Event ? platform::FrameKind::event
                                                                                         : platform::FrameKind::message);
  for (const UniqueFd& descriptor : invocation.descriptors) {
    // The invocation is const and keeps its own descriptors, so the message needs duplicates.
    // F_DUPFD_CLOEXEC sets close-on-exec in the same step, leaving no moment in which a concurrent
    // fork and exec could inherit the descriptor. If one fails, for example at the process's
    // descriptor limit, the duplicates already made close with the message.
    UniqueFd duplicate(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return std::nullopt;
    message.addDescriptor(std::move(duplicate));
  }
  return message;
}

}  // namespace hvx
