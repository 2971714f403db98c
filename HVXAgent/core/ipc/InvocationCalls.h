#pragma once

#include <optional>
#include <string>

#include "HVXAgent/core/ipc/DecodedCall.h"
#include "HVXAgent/core/ipc/EncodedCall.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/ipc/QLInvocation.h"

namespace hvx {

// The transport's proxies carry calls as QLInvocation (selector, argument values, descriptors);
// the tables check and dispatch DecodedCall. These convert between the two.

// The invocation of a call that decoded: its selector and checked arguments, with the
// descriptors the call adopted. Any thread.
QLInvocation invocationFromDecodedCall(DecodedCall call);

// The invocation of a call an encoder produced (its message holds "selector" and "arguments").
// None when the message has neither (an encoder never makes one). Any thread.
std::optional<QLInvocation> invocationFromEncodedCall(EncodedCall call);

// Checks `invocation` against `table` again, as a message of the call encoding would be checked
// (a braskObject:objectContext: request as a descriptor hand-over), and moves its descriptors
// into the call. Success: the call. Failure: none with the reason in `refusal`; the descriptors
// are closed. Any thread.
std::optional<DecodedCall> decodedCallFromInvocation(QLInvocation& invocation, const ProtocolTable& table,
                                                     std::string* refusal = nullptr);

}  // namespace hvx
