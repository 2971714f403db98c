#pragma once

#include <string>

namespace hvx::tools {

// How a loopback server's program ends: through the platform's orderly exit (so its exit
// closes run), with `status`, which the caller also returns.
int finishTool(int status);

// "<program>: <reason>" on standard error, then exit status 1 (the state cannot be used).
int failToolState(const char* program, const std::string& reason);

// Watches SIGTERM, SIGINT, SIGHUP and SIGQUIT for the rest of the process: each logs "Signal N:
// stopping" and exits 0. False when the signals cannot be watched.
bool stopToolOnTerminationSignals();

}  // namespace hvx::tools
