#pragma once

#include <functional>
#include <string>

namespace platform {

// The runtime prints only a few diagnostics of its own (a failed queue assertion, a timer or
// descriptor error). They all go through one sink, which a program points at its log at start
// (halvixd does); without one they go to stderr, one line each.
void runtimeDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the diagnostic and aborts: a programming error (a queue assertion that fails, a priority
// other than 100, 200 or 300).
[[noreturn]] void runtimeFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the sink (an empty function restores stderr). Any thread.
void setRuntimeDiagnosticSink(std::function<void(const std::string& line)> sink);

}  // namespace platform
