#include "HVXAgent/core/ipc/Protocol.h"
#include "HVXAgent/entry/Program.h"
