#pragma once

#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"

namespace hvx::lifecycle {

// Installs the account sync as the program's factory (in place of the inert one), making the
// peer's accounts with `newAccount` and sending through the inert remote credential until the
// credentials agent carries the messages. Any thread.
void installAccountSyncFactory(HVXAccountSync::NewAccount newAccount);

}  // namespace hvx::lifecycle
