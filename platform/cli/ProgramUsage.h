#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cli/ProgramOptions.h"

namespace platform {

// A program's texts for people, made at build time from its manual page (hvx_man_page_usage in
// cmake/Hvx.cmake), so that --help and the page never drift apart.
struct ProgramUsage {
  std::string_view program;   // "halvixd"
  std::string_view synopsis;  // "usage: halvixd [--root DIR]\n       halvixd --help\n..."
  std::string_view help;      // what --help prints: the sections of the page the program shows
};

// The exit status of a command line that cannot be used, for every program of the tree.
inline constexpr int kUsageExitStatus = 2;

// Answers what --help, --version or a refused line asks for: the help text or the version on
// stdout (status 0), or the refusal (refuseCommandLine) on stderr (status 2). None when the
// program is to run.
std::optional<int> answerStandardOptions(ProgramOptions::Action action, const std::string& error,
                                         const ProgramUsage& usage);
inline std::optional<int> answerStandardOptions(const ProgramOptions& options, const ProgramUsage& usage) {
  return answerStandardOptions(options.action, options.error, usage);
}

// Refuses a line the program found unusable after parsing it: "<program>: <error>", the
// synopsis and a pointer to --help, on stderr. Returns kUsageExitStatus.
int refuseCommandLine(const ProgramUsage& usage, const std::string& error);

}  // namespace platform
