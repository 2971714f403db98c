/*
 * Converts between the transport's QLInvocation and the call forms that the tables check. Both
 * conversions to an invocation move the parts across without checking them. The way back encodes
 * the invocation again and decodes the result against the table, so it meets the same checks as a
 * received message.
 */
#include "HVXAgent/core/ipc/InvocationCalls.h"

#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"

namespace hvx {

QLInvocation invocationFromDecodedCall(DecodedCall call) {
  // The operation's selector is a string_view, so the invocation takes its own copy.
  QLInvocation invocation(std::string(call.operation().selector), std::move(call.mutableArguments()));
  invocation.descriptors = std::move(call.descriptors());
  return invocation;
}

std::optional<QLInvocation> invocationFromEncodedCall(EncodedCall call) {
  std::optional<std::string> selector = call.message.get<std::string>(kCallSelectorKey);
  std::optional<Value::Array> arguments = call.message.get<Value::Array>(kCallArgumentsKey);
  if (!selector || !arguments) return std::nullopt;
  QLInvocation invocation(std::move(*selector), std::move(*arguments));
  invocation.descriptors = std::move(call.descriptors);
  return invocation;
}

std::optional<DecodedCall> decodedCallFromInvocation(QLInvocation& invocation, const ProtocolTable& table,
                                                     std::string* refusal) {
  // Taken out before the checks, so each failure return below closes them and leaves the caller's
  // invocation without descriptors.
  std::vector<UniqueFd> descriptors = std::move(invocation.descriptors);
  invocation.descriptors.clear();
  const ProtocolOperation* operation = table.find(invocation.selector);
  const bool fromHandOver = operation && operation->disposition == OperationDisposition::FromHandOver;
  CallDecodeResult decoded;
  // A hand-over with another argument count takes the plain path, which keeps both index accesses
  // in bounds.
  if (fromHandOver && invocation.arguments.size() == 2) {
    decoded = decodeDescriptorHandOver(encodeDescriptorHandOver(invocation.arguments[0], invocation.arguments[1]),
                                       descriptors.size());
  } else {
    decoded = decodeCall(encodeCall(invocation.selector, invocation.arguments), table, descriptors.size());
  }
  if (!decoded) {
    if (refusal) *refusal = std::move(decoded.refusal);
    return std::nullopt;
  }
  if (!decoded.call->adoptDescriptors(std::move(descriptors))) {
    if (refusal) *refusal = "the descriptors did not come with the call";
    return std::nullopt;
  }
  return std::move(decoded.call);
}

}  // namespace hvx
