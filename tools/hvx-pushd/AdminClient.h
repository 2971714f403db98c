#pragma once

#include "tools/common/AdminClient.h"
#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::pushd {

// The admin client of hvx-pushd (docs/formats.md, "Push service", admin interface).
using AdminClient = hvx::tools::ServerAdminClient<StateDirectory>;

}  // namespace hvx::pushd
