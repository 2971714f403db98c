// The translation unit that the test framework's precompiled headers are made from.
#include "tests/support/TestFrameworkHeaders.h"
