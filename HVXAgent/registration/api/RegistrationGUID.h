#pragma once

#include <string>

namespace hvx::registration {

// A fresh GUID string naming a record object for the daemon's lifetime: the platform's
// StringGUID, 32 upper-case hex digits in the 8-4-4-4-12 form of a version-4 UUID, drawn from
// platform::Random (a name, not a secret). Any thread.
std::string makeRecordGUID();

}  // namespace hvx::registration
