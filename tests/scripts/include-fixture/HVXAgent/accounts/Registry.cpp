#include "HVXAgent/accounts/Account.h"

#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/inert/InertDaemon.h"
#include "../core/ipc/Protocol.h"
#include <HVXAgent/registration/Store.h>
#include "platform/store/Store.h"
// #include "HVXAgent/core/ipc/Protocol.h"
  #  include "HVXAgent/neighbours/api/NotYetAvailable.h"
