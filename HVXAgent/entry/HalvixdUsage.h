#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::entry {

// halvixd's usage texts, made at build time from docs/man/halvixd.8 (its NAME, SYNOPSIS,
// OPTIONS, ROOT DIRECTORY, SIGNALS, LOGGING and EXIT STATUS sections).
const platform::ProgramUsage& halvixdUsage();

}  // namespace hvx::entry
