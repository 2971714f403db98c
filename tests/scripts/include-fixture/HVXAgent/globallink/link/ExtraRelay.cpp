#include "HVXAgent/globallink/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
