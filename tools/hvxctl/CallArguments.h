#pragma once

#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace hvxctl {

// The value a person writes for one argument of `hvxctl call`: "null", "true", "false", a
// decimal integer, a list "[a,b,...]" of such values (no nesting), or else the text itself.
hvx::Value parseCallArgument(const std::string& text);

hvx::Value::Array parseCallArguments(const std::vector<std::string>& texts);

}  // namespace hvxctl
