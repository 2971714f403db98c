#pragma once

#include "platform/base/UniqueFunction.h"

namespace platform {

// One unit of queue work: no arguments, no result, move-only so it may capture descriptors.
using Task = hvx::UniqueFunction<void()>;

}  // namespace platform
