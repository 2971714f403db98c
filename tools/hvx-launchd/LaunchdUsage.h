#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::launchd {

// hvx-launchd's usage texts, made at build time from docs/man/hvx-launchd.1.
const platform::ProgramUsage& launchdUsage();

}  // namespace hvx::launchd
