#pragma once

#include "tools/hvx-relayd/RelaydOptions.h"

namespace hvx::relayd {

// `hvx-relayd --state DIR admin COMMAND ...`: one request to the running server, its answer
// printed as an XML property list. 0 on an answer 200, 1 on any other or none, 2 on a usage error.
int runRelaydAdminCommand(const RelaydOptions& options);

}  // namespace hvx::relayd
