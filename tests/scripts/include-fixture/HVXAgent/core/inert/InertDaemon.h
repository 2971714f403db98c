#pragma once

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
