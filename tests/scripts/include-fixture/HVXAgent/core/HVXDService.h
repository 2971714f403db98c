#pragma once

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/ipc/Protocol.h"
