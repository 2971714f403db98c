#pragma once

#include "HVXAgent/accounts/Account.h"
#include "HVXAgent/core/api/HVXDService.h"
