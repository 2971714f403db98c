#pragma once

#include "platform/files/DurableFile.h"

namespace platform {

// The steps of a durable write of a domain file and the test hook that sees each one: those of
// every durable write (platform/files/DurableFile.h).
using PreferenceWriteStage = DurableWriteStage;
using PreferenceWriteHook = DurableWriteHook;

}  // namespace platform
