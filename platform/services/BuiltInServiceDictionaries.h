#pragma once

#include <vector>

#include "platform/value/ValueDictionary.h"

namespace hvx {

// The daemon's own service definitions, used when the root has no conf/services/: every service
// the daemon itself names, with identifier, push topic and service name the same string. The
// set and each definition's properties are listed in docs/formats.md. Any thread.
std::vector<ValueDictionary> builtInServiceDictionaries();

}  // namespace hvx
