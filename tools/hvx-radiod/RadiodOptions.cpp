/*
 * Reads the command line into RadiodOptions. Each step that can refuse returns an exit status,
 * which is passed on at once with no options, so the caller runs the program only when options are
 * present.
 */
#include "tools/hvx-radiod/RadiodOptions.h"

#include "tools/common/ToolCommandLine.h"
#include "tools/hvx-radiod/RadiodUsage.h"

namespace hvx::radiod {

RadiodCommandLine parseRadiodCommandLine(const std::vector<std::string>& arguments) {
  using hvx::tools::ToolCommandLine;
  RadiodOptions options;
  const ToolCommandLine line(arguments, {{.name = "admin-port", .takesValue = true}, {.name = "seed", .takesValue = true}},
                             radiodUsage());
  // The line may already be settled with a status, in which case no option is read.
  if (std::optional<int> status = line.answered()) return {std::nullopt, *status};
  auto refused = [](int status) { return RadiodCommandLine{std::nullopt, status}; };

  if (std::optional<int> status = line.readPort("admin-port", &options.adminPort)) return refused(*status);
  if (std::optional<std::string> text = line.value("seed")) {
    // The whole 64-bit range is accepted. Without --seed the default of 1 from RadiodOptions
    // stays.
    std::optional<uint64_t> seed = ToolCommandLine::unsignedDecimal(*text, UINT64_MAX);
    if (!seed) return refused(line.refuse("--seed takes an unsigned number"));
    options.seed = *seed;
  }
  if (std::optional<int> status = line.readState(options)) return refused(*status);
  if (std::optional<int> status = line.readAdminOperands(options)) return refused(*status);
  return {options, 0};
}

}  // namespace hvx::radiod
