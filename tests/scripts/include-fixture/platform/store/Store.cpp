#include "platform/store/Store.h"

#include <string>

#include "HVXAgent/core/api/HVXDaemon.h"
