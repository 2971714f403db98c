/*
 * Turns the verdict of the option parser into output and an exit status, or into no status when
 * the program should go on. Texts are written by length because a string_view need not end in a
 * null character.
 */
#include "platform/cli/ProgramUsage.h"

#include <cstdio>

#include "platform/cli/ProgramVersion.h"

namespace platform {

std::optional<int> answerStandardOptions(ProgramOptions::Action action, const std::string& error,
                                         const ProgramUsage& usage) {
  switch (action) {
    case ProgramOptions::Action::run:
      return std::nullopt;
    case ProgramOptions::Action::help:
      std::fwrite(usage.help.data(), 1, usage.help.size(), stdout);
      std::fflush(stdout);
      return 0;
    case ProgramOptions::Action::version: {
      const std::string text = programVersionText(usage.program);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    case ProgramOptions::Action::refuse:
      break;
  }
  return refuseCommandLine(usage, error);
}

int refuseCommandLine(const ProgramUsage& usage, const std::string& error) {
  const std::string program(usage.program);
  // The synopsis is followed directly by the "Try" sentence, so it has to end in its own newline
  // for that sentence to start a line.
  const std::string text =
      program + ": " + error + "\n" + std::string(usage.synopsis) + "Try '" + program + " --help' for more.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kUsageExitStatus;
}

}  // namespace platform
