#pragma once

#include "tools/common/AdminClient.h"
#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::relayd {

// The admin client of hvx-relayd (docs/formats.md, "Relay server", admin interface).
using RelaydAdminClient = hvx::tools::ServerAdminClient<RelaydStateDirectory>;

}  // namespace hvx::relayd
