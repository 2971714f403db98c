#pragma once

#include <string_view>

namespace hvx {

// Logs, once per process for each class and operation, that an inert neighbour was asked for
// something its subsystem does not do yet: "<class> <operation>: not yet available". Any thread.
void logNotYetAvailable(std::string_view className, std::string_view operation);

// Forgets which operations were logged, so a test sees the line again. Any thread.
void resetNotYetAvailableLogForTesting();

}  // namespace hvx
