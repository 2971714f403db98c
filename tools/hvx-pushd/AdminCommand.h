#pragma once

#include "tools/hvx-pushd/PushdOptions.h"

namespace hvx::pushd {

// `hvx-pushd admin --state DIR COMMAND ...`: one request to the running server of DIR; prints
// the answer as an XML property list. 0 when the server answered 200, 1 on any other answer or
// none, 2 for a command it does not know or wrong arguments.
int runAdminCommand(const PushdOptions& options);

}  // namespace hvx::pushd
