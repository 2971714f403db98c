#pragma once

#include <functional>
#include <memory>

#include "platform/conf/AccountService.h"
#include "platform/control/ControlCommandRegistry.h"

namespace platform {

// Adds the commands that drive the account service to a control-socket registry:
// "account-sign-in USER" (USER becomes the primary cloud account), "account-sign-out" (no
// primary cloud account), "account-service reachable|unreachable" and "account-service-state"
// (docs/formats.md). Each asks `service` for the service when it runs (by default the shared
// instance). Any thread; the commands run on the main queue.
void addAccountServiceControlCommands(ControlCommandRegistry& registry,
                                      std::function<std::shared_ptr<AccountService>()> service =
                                          &AccountService::sharedInstance);

}  // namespace platform
