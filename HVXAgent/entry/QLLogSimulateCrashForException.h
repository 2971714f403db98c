#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Writes a report of an exception the program caught instead of crashing: the program, its pid,
// the date, the exception's description and the calling thread's stack, to
// Library/Halvix/Logs/DiagnosticReports/<program>_<unix seconds>_<pid>.crash under the current
// root (docs/formats.md, "Simulated crash reports"). Logs where it went, or why it could not be
// written. Any thread (not from a signal handler).
void QLLogSimulateCrashForException(std::string_view exceptionDescription);

namespace hvx {

// The report file QLLogSimulateCrashForException writes for this program at `unixSeconds`.
std::filesystem::path simulatedCrashReportPath(std::string_view program, long long unixSeconds, int pid);

}  // namespace hvx
