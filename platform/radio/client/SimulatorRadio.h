#pragma once

#include <memory>

#include "platform/radio/client/RadioConfiguration.h"
#include "platform/radio/client/RadioDeviceClient.h"

namespace platform {

// This device on hvx-radiod: a RadioDeviceClient over the configured device socket. Any thread.
std::shared_ptr<RadioDeviceClient> makeSimulatorRadio(const RadioConfiguration& configuration);

// The program's radio: hvx-radiod's client as conf/radio.plist names it; without that file (or
// with a refused one, whose problems are logged) a radio whose every service reports
// unsupported. Logs which, once. Any thread.
std::shared_ptr<RadioServices> radioServicesFromConfiguration();

}  // namespace platform
