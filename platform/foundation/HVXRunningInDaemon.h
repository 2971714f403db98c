#pragma once

#include <optional>
#include <string_view>

// True in the halvixd process: its executable (/proc/self/exe) is named "halvixd". Read once
// per process; any thread.
bool HVXRunningInDaemon();

namespace hvx {

// True when the executable path names halvixd, also after the binary was replaced on disk
// (the kernel then appends " (deleted)"). Pure, any thread.
bool isDaemonExecutablePath(std::string_view path);

// Tests make HVXRunningInDaemon answer the given value; none restores the real answer.
void setRunningInDaemonForTesting(std::optional<bool> value);

}  // namespace hvx
