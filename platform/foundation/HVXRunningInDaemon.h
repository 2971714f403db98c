#pragma once

#include <optional>

// True in the halvixd process: its executable (/proc/self/exe) is named "halvixd". Read once
// per process; any thread.
bool HVXRunningInDaemon();

namespace hvx {

// Tests make HVXRunningInDaemon answer the given value; none restores the real answer.
void setRunningInDaemonForTesting(std::optional<bool> value);

}  // namespace hvx
