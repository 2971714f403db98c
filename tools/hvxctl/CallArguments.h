#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace hvxctl {

// The value a person writes for one argument of `hvxctl call`: "null", "true", "false", a
// decimal integer, a list "[a,b,...]" of such values (no nesting), or else the text itself.
hvx::Value parseCallArgument(const std::string& text);

hvx::Value::Array parseCallArguments(const std::vector<std::string>& texts);

// The largest property-list file an argument may name.
inline constexpr size_t kCallArgumentFileLimit = 1 << 20;

// As parseCallArgument, and "@FILE" is the value of the XML property list in FILE (at most
// kCallArgumentFileLimit bytes; "@@TEXT" is the text "@TEXT"). Absent, with the reason in
// `error`, when the file cannot be read or holds no property list.
std::optional<hvx::Value> readCallArgument(const std::string& text, std::string* error);
std::optional<hvx::Value::Array> readCallArguments(const std::vector<std::string>& texts, std::string* error);

}  // namespace hvxctl
