#pragma once

#include <vector>

#include "platform/value/ValueDictionary.h"

// The service definitions the service registry loads, each a dictionary keyed by the
// HVXServiceProperty... names. When the root's conf/services/ directory exists, every file in
// it is one definition, read as it stands and returned in file-name order (a file that is not a
// property-list dictionary is skipped with a warning; checking the keys is the registry's job).
// When the directory is absent, the daemon's built-in set (BuiltInServiceDictionaries) is the
// answer. Reads the disk on every call; any thread.
std::vector<hvx::ValueDictionary> HVXServiceDictionaries();
