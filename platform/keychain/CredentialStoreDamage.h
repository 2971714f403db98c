#pragma once

#include <string>
#include <vector>

namespace platform {

// What this process found wrong with its credential store (a log that lost items, a store that
// would not open, an identity item missing among others), kept so that the daemon's state dump
// says so long after the start-up lines have scrolled away. Lines hold no item data.

// Remembers one finding (a repeated one once). Any thread.
void recordCredentialStoreDamage(const std::string& finding);

// The findings so far, oldest first. Any thread.
std::vector<std::string> credentialStoreDamage();

// Tests: forgets every finding.
void clearCredentialStoreDamageForTesting();

}  // namespace platform
