// The paired device's account-sync message, passed to the account sync only for a caller that
// holds the account-sync entitlement as a boolean true.
#include <memory>

#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

void HVXDaemonAccountRequests::incomingAccountSyncMessageMessageContext(const OptionalDictionary& message,
                                                                        const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog("Daemon received incoming account sync message");
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  if (!frame || !frame->validateListenerForLocalObjectAndCheckEntitlement(context.localObject(),
                                                                          kHVXAccountSyncEntitlement)) {
    QLWarn("Client is not entitled to sync accounts, ignoring the account sync message");
    return;
  }
  if (!message) return;
  if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->incomingSyncMessage(*message);
}

}  // namespace hvx::requests
