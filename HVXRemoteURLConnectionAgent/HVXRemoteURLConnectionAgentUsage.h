#pragma once

#include "platform/cli/ProgramUsage.h"

namespace hvx::agents {

// The agent's usage texts, made at build time from docs/man/HVXRemoteURLConnectionAgent.8.
const platform::ProgramUsage& remoteURLConnectionAgentUsage();

}  // namespace hvx::agents
