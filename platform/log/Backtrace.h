#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/log/LogHandle.h"

namespace hvx {

// The calling thread's stack, innermost first, one "#<n> <frame>" text per frame with C++
// names demangled where the symbol is known; the frames of this function and `skipFrames`
// more are left out. At most 128 frames. Any thread (not from a signal handler).
std::vector<std::string> currentBacktrace(size_t skipFrames = 0);

}  // namespace hvx

// Writes the calling thread's stack to the log: a "Backtrace:" line and one line per frame,
// all together, to the structured log (default category, or the handle's) and, while the
// legacy switch is on, to the legacy file. Any thread.
void QLLogBacktrace();
void QLLogBacktrace(const hvx::LogHandle& handle);
