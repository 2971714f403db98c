#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::radiod {

// hvx-radiod's usage texts, made at build time from docs/man/hvx-radiod.1 (its NAME, SYNOPSIS,
// OPTIONS, ADMIN COMMANDS, FAULTS and EXIT STATUS sections).
const platform::ProgramUsage& radiodUsage();

}  // namespace hvx::radiod
