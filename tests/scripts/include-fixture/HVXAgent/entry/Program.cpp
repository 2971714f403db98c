#include "HVXAgent/accounts/Account.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/inert/InertDaemon.h"
#include "HVXAgent/registration/Store.h"
