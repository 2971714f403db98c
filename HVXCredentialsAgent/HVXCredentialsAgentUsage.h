#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::agents {

// The agent's usage texts, made at build time from docs/man/HVXCredentialsAgent.8.
const platform::ProgramUsage& credentialsAgentUsage();

}  // namespace hvx::agents
