#pragma once

#include "HVXAgent/accounts/AccountFactory.h"

namespace hvx::accounts {

// Makes the real account registry the program's ::HVXDAccountController, restoring stored
// accounts with `accountFactory` and reading the services of the service registry; it replaces
// the inert stand-in. The registry is created on first use. Any thread.
void installAccountControllerFactory(AccountFactory accountFactory);

}  // namespace hvx::accounts
