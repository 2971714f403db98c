/*
 * Performs a client's invocation in three steps on the calling thread: lock the weak handlers,
 * decode against the request table, dispatch.
 */
#include "HVXAgent/core/ipc/DaemonRequestTarget.h"

#include <optional>
#include <string>

#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/InvocationCalls.h"
#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"

namespace hvx {

void DaemonRequestTarget::performInvocation(QLInvocation& invocation,
                                            const std::shared_ptr<QLMessageContext>& context) {
  // The locked pointer keeps the handlers alive until the dispatch returns, even if their owner
  // lets go of them meanwhile.
  std::shared_ptr<DaemonProtocolHandlers<QLMessageContext>> handlers = handlers_.lock();
  if (!handlers || !context) return;
  std::string refusal;
  std::optional<DecodedCall> call = decodedCallFromInvocation(invocation, ProtocolTable::daemonProtocol(), &refusal);
  if (!call) {
    QLWarn(platform::kIpcLog, "IPC: not performing %s: %s", invocation.selector, refusal);
    return;
  }
  dispatchRequest(*call, *handlers, *context);
}

}  // namespace hvx
