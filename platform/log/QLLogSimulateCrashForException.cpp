/*
 * Writes a plain-text crash report for a process that goes on running. Both public calls end in
 * one helper, which takes the time and pid, derives the path under the current root, writes a
 * header and the stack, then logs where the report went. Failures surface as logged warnings,
 * since the calls return nothing.
 */
#include "platform/log/QLLogSimulateCrashForException.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"

namespace hvx {

// Program "halvixd" at 1700000000 with pid 42 gives "halvixd_1700000000_42.crash".
std::filesystem::path simulatedCrashReportPath(std::string_view program, long long unixSeconds, int pid) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "_%lld_%d.crash", unixSeconds, pid);
  std::string name(program);
  name.append(suffix);
  return platform::RootDirectory::library() / "Logs" / "DiagnosticReports" / name;
}

std::string_view simulatedCrashProgramName() { return program_invocation_short_name; }

}  // namespace hvx

namespace {

// One report for `program`; `label` names what `text` is ("Exception", "Reason").
void writeSimulatedCrashReport(std::string_view program, std::string_view label, std::string_view text) {
  if (platform::RootDirectory::current().empty()) {
    QLWarn("Could not write a simulated crash report: no root directory");
    return;
  }
  const long long unixSeconds =
      static_cast<long long>(std::floor(platform::Clock::unixTimeFromDate(platform::Clock::now())));
  const int pid = static_cast<int>(::getpid());
  const std::filesystem::path path = hvx::simulatedCrashReportPath(program, unixSeconds, pid);
  // The error code keeps create_directories from throwing. It is not read, because a directory
  // that could not be made also makes the open below fail.
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // Truncation means a second report with the same name, second and pid replaces the first.
  std::ofstream report(path, std::ios::out | std::ios::trunc);
  if (!report) {
    QLWarn("Could not write the simulated crash report %@", path.string());
    return;
  }
  report << "Process: " << program << " [" << pid << "]\n"
         << "Date: " << unixSeconds << " (Unix time)\n"
         << label << ": " << text << "\n"
         << "Backtrace:\n";
  for (const std::string& frame : hvx::currentBacktrace(1)) report << frame << "\n";
  // Pushes buffered bytes out first, so that a write error shows in the stream state tested next.
  report.flush();
  if (!report) {
    QLWarn("Could not write the simulated crash report %@", path.string());
    return;
  }
  QLLog("Simulated crash report written to %@", path.string());
}

}  // namespace

void QLLogSimulateCrashForException(std::string_view exceptionDescription) {
  writeSimulatedCrashReport(hvx::simulatedCrashProgramName(), "Exception", exceptionDescription);
}

void QLLogSimulateCrashForProcess(std::string_view processName, std::string_view text) {
  // The name becomes part of a file name: one that could leave the reports' directory is not used.
  const bool usable = !processName.empty() && processName.find('/') == std::string_view::npos &&
                      processName != "." && processName != "..";
  // The pid in the report is the calling process's own, whichever name is used.
  writeSimulatedCrashReport(usable ? processName : hvx::simulatedCrashProgramName(), "Reason", text);
}
