#pragma once

#include "tests/support/EntitlementPolicyFile.h"

namespace hvx::e2e {

using hvx::test::thisTestProgram;
using hvx::test::writeEntitlementPolicyFile;

}  // namespace hvx::e2e
