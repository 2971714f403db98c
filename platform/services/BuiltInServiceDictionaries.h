#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace hvx {

// The daemon's own service definitions, used when the root has no conf/services/: every service
// the daemon itself names, with identifier, push topic and service name the same string. The
// set and each definition's properties are listed in docs/formats.md. Any thread.
std::vector<ValueDictionary> builtInServiceDictionaries();
// The built-in definition of one identifier (a test root that writes conf/services/ takes the
// services it needs from here); none for an identifier not in the set. Any thread.
std::optional<ValueDictionary> builtInServiceDictionary(std::string_view identifier);

}  // namespace hvx
