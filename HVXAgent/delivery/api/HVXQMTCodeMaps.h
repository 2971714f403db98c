#pragma once

#include <cstdint>

// The values that metrics carry for a directory server's result code and for a registration
// error (docs/formats.md, "Metric codes"). Pure but for the warning an unknown code logs; any
// thread.

// 0 gives 1, 1 gives 0, 200 gives 2, and the server's codes 1000, 5000 to 5099, 6000, 7000,
// 8000, 10000 and 20000 that the table knows give their metric values (up to 77). Any other code
// logs "PXResponseCode unknown/unhandled response code: %ld" and comes back unchanged.
int64_t HVXQMTResponseCodeFromPXResponseCode(int64_t responseCode);

// The error plus 2 for -2 to 32 (0 to 34). Any other value logs "HVXRegistrationError
// unknown/unhandled error code: %ld" and comes back unchanged.
int64_t HVXQMTRegistrationErrorFromRegistrationError(int64_t registrationError);
