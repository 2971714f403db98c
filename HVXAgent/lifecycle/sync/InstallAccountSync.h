#pragma once

#include <memory>

#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"
#include "platform/foundation/HVXRemoteCredential.h"

namespace hvx::lifecycle {

// Installs the account sync as the program's factory (in place of the inert one), making the
// peer's accounts with `newAccount` and sending through `credential` (null: the inert one, which
// sends nothing). Any thread.
void installAccountSyncFactory(HVXAccountSync::NewAccount newAccount,
                               std::shared_ptr<::HVXRemoteCredential> credential = nullptr);

}  // namespace hvx::lifecycle
