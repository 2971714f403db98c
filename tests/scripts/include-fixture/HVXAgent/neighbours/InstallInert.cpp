#include "HVXAgent/core/inert/InertDaemon.h"
#include "HVXAgent/core/HVXDService.h"
