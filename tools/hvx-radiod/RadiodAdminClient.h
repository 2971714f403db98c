#pragma once

#include "tools/common/AdminClient.h"
#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {

// The admin client of hvx-radiod (docs/formats.md, "Radio simulator", admin interface).
using RadiodAdminClient = hvx::tools::ServerAdminClient<RadiodStateDirectory>;

}  // namespace hvx::radiod
