#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvxctl {

// hvxctl's usage texts, made at build time from docs/man/hvxctl.1 (its NAME, SYNOPSIS,
// OPTIONS, COMMANDS and EXIT STATUS sections).
const platform::ProgramUsage& hvxctlUsage();

}  // namespace hvxctl
