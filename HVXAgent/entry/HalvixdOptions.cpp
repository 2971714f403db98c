/*
 * Turns the command line into either an exit status or a root directory; the standard options are
 * answered first, so --help works even where no root can be resolved.
 */
#include "HVXAgent/entry/HalvixdOptions.h"

#include <string>
#include <vector>

#include "HVXAgent/entry/HalvixdUsage.h"
#include "platform/cli/ProgramOptions.h"
#include "platform/cli/ProgramUsage.h"
#include "platform/paths/RootDirectory.h"

namespace hvx::entry {

HalvixdCommandLine readHalvixdCommandLine(int argc, char** argv) {
  // Needs argc of at least 1, since the range starts past the program name in argv[0].
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const platform::ProgramOptions options =
      platform::ProgramOptions::parse(arguments, {{.name = "root", .takesValue = true}}, /*takesOperands=*/false);
  if (std::optional<int> status = platform::answerStandardOptions(options, halvixdUsage())) return {status, {}};

  std::vector<std::string> rootArguments;
  // Without --root the list stays empty, which leaves the choice of root, or the error, to
  // resolve().
  if (std::optional<std::string> root = options.value("root")) rootArguments = {"--root", *root};
  const platform::RootDirectory::Resolution resolution = platform::RootDirectory::resolve(rootArguments);
  if (!resolution.error.empty()) return {platform::refuseCommandLine(halvixdUsage(), resolution.error), {}};
  return {std::nullopt, resolution.root};
}

}  // namespace hvx::entry
