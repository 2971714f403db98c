#pragma once

#include <string>

#include "platform/value/Value.h"

namespace platform {

// A command's result as hvxctl prints it: a string as it is; a dictionary as "key: value"
// lines; a list one item a line; anything else as its description. Ends with a newline unless
// empty.
std::string controlResultText(const hvx::Value& result);

}  // namespace platform
