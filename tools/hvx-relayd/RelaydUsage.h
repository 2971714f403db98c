#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::relayd {

// hvx-relayd's usage texts, made at build time from docs/man/hvx-relayd.1 (its NAME, SYNOPSIS,
// OPTIONS, ADMIN COMMANDS, FAULTS and EXIT STATUS sections).
const platform::ProgramUsage& relaydUsage();

}  // namespace hvx::relayd
