#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::pushd {

// hvx-pushd's usage texts, made at build time from docs/man/hvx-pushd.1 (its NAME, SYNOPSIS,
// OPTIONS, ADMIN COMMANDS and EXIT STATUS sections).
const platform::ProgramUsage& pushdUsage();

}  // namespace hvx::pushd
