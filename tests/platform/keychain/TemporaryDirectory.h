#pragma once

#include "tests/support/TemporaryDirectory.h"

namespace keychain_test {

using hvx::test::TemporaryDirectory;
using hvx::test::bytesOf;
using hvx::test::readFile;
using hvx::test::writeFile;

}  // namespace keychain_test
