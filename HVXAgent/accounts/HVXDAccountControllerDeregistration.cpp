// The two deregistrations a client can ask for: the whole device at once (then the daemon
// stops), or every account that registers a handle of its own.
#include <memory>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::accounts {

namespace {

constexpr LogHandle kRegistrationLog = OSLogHandleForRegistrationCategory("Registration");

void shutDownDaemon() {
  QLLog(kRegistrationLog, "Hard deregister complete, shutting down daemon");
  if (std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance()) daemon->shutdown();
}

}  // namespace

void HVXDAccountController::hardDeregister() {
  platform::assertMainQueue();
  QLLog(kRegistrationLog, "Hard deregister requested");
  std::shared_ptr<HVXVexloHVXRegistrationCenter> center = HVXVexloHVXRegistrationCenter::sharedInstance();
  if (!center) {
    QLWarn("No device registration center to send the hard deregistration, not shutting down");
    return;
  }
  center->sendHardDeregisterCompletionBlock([] {
    // The center answers on the main queue; the shutdown must run there whoever calls back.
    if (platform::Queue::main().isCurrent()) {
      shutDownDaemon();
    } else {
      platform::Queue::main().async([] { shutDownDaemon(); });
    }
  });
}

void HVXDAccountController::triggerFinalDeregister() {
  platform::assertMainQueue();
  if (hasHardDeregistered_) return;
  QLLog("Triggering final deregister");
  hasHardDeregistered_ = true;
  const std::vector<std::shared_ptr<HVXDAccount>> snapshot = accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    if (account->accountType() == kHVXAccountTypeLocal || account->isAdHocAccount()) continue;
    // An earlier removal may have taken it already (as another's ad hoc or linked account).
    if (!accountWithUniqueID(account->uniqueID())) continue;
    removeAccount(account);
  }
}

}  // namespace hvx::accounts
