#pragma once

#include "tools/common/AdminClient.h"
#include "tools/hvx-directoryd/DirectoryState.h"

namespace hvx::directoryd {

// The admin client of hvx-directoryd (docs/formats.md, "Directory server", admin interface).
using DirectoryAdminClient = hvx::tools::ServerAdminClient<DirectoryState>;

}  // namespace hvx::directoryd
