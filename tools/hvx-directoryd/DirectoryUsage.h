#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::directoryd {

// hvx-directoryd's usage texts, made at build time from docs/man/hvx-directoryd.1 (its NAME,
// SYNOPSIS, OPTIONS, ADMIN COMMANDS and EXIT STATUS sections).
const platform::ProgramUsage& directoryUsage();

}  // namespace hvx::directoryd
