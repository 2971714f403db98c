#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
