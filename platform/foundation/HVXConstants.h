#pragma once

// Every name the foundation exports, in one include. docs/formats.md lists each value.
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/foundation/VZConstants.h"
