#pragma once

#include "tools/hvx-directoryd/DirectoryOptions.h"

namespace hvx::directoryd {

// `hvx-directoryd --state DIR admin COMMAND ...`: one request to the running server of DIR,
// its answer printed as an XML property list. The exit status.
int runAdminCommand(const DirectoryOptions& options);

}  // namespace hvx::directoryd
