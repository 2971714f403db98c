#pragma once

#include <filesystem>
#include <string_view>

// Writes a report of an exception the program caught instead of crashing: the program, its pid,
// the date, the exception's description and the calling thread's stack, to
// Library/Halvix/Logs/DiagnosticReports/<program>_<unix seconds>_<pid>.crash under the current
// root (docs/formats.md, "Simulated crash reports"). Success: the report is written and its place
// logged. Failure (no root, the directory or file cannot be made): nothing written, a warning
// says where it could not go. Any thread (not from a signal handler).
void QLLogSimulateCrashForException(std::string_view exceptionDescription);

// The same report for the named process (the running program when empty), with `text` as its
// reason; the process goes on running. Any thread.
void QLLogSimulateCrashForProcess(std::string_view processName, std::string_view text);

namespace hvx {

// The report file QLLogSimulateCrashForException writes for `program` at `unixSeconds`.
std::filesystem::path simulatedCrashReportPath(std::string_view program, long long unixSeconds, int pid);

// The program name the reports carry: the running executable's short name ("halvixd").
std::string_view simulatedCrashProgramName();

}  // namespace hvx
