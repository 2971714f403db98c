#pragma once

#include "platform/runtime/Task.h"

// Runs `block` once on the main queue `seconds` from now; 0 (or less) means the next turn of
// the main run loop, never inline. Not cancellable. Any thread.
void ql_dispatch_after(platform::Task block, double seconds);
