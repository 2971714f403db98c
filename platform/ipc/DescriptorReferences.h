#pragma once

#include <cstddef>
#include <string>

#include "platform/value/Value.h"

namespace platform {

// Checks the uids of an IPC body against the descriptors of its frame: each uid must index
// one of `descriptorCount` descriptors and each descriptor must be named at least once (an
// unclaimed descriptor is refused, so nothing arrives that no reader will close).
// True when both hold; false with a reason otherwise. Pure; any thread.
bool checkDescriptorReferences(const hvx::Value& body, size_t descriptorCount, std::string* error);

}  // namespace platform
