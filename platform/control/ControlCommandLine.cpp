/*
 * Turns the words typed after the program name into a root directory and a request to send.
 * ProgramOptions reads the leading options, the first operand becomes the command, and
 * RootDirectory then settles the root from the remaining words and the environment. Each failure
 * leaves through refused(), with no request set.
 */
#include "platform/control/ControlCommandLine.h"

namespace platform {

namespace {

ControlCommandLine refused(std::string error) {
  ControlCommandLine out;
  out.action = ProgramOptions::Action::refuse;
  out.error = std::move(error);
  return out;
}

}  // namespace

ControlCommandLine ControlCommandLine::parse(const std::vector<std::string>& arguments,
                                             const RootDirectory::EnvironmentLookup& environment) {
  const ProgramOptions options =
      ProgramOptions::parse(arguments, {{.name = "root", .takesValue = true}}, /*takesOperands=*/true);
  // Help, version and refusals leave here with the request unset, so callers must look at action
  // before using it.
  if (options.action != ProgramOptions::Action::run) {
    ControlCommandLine out;
    out.action = options.action;
    out.error = options.error;
    return out;
  }
  if (options.operands.empty()) return refused("no command given");
  const std::string& command = options.operands.front();
  // The empty test comes first, since front() on an empty string is undefined.
  if (command.empty() || command.front() == '-') return refused("unknown option " + command);

  // The command's own words, with a --root among them taken out as before.
  std::vector<std::string> words;
  // A root given before the command is put back in front, so resolve() sees both positions in one
  // list: "--root /a status x" gives the words "--root", "/a", "x".
  if (std::optional<std::string> root = options.value("root")) words = {"--root", *root};
  words.insert(words.end(), options.operands.begin() + 1, options.operands.end());
  RootDirectory::Resolution resolution = RootDirectory::resolve(words, environment);
  if (!resolution.error.empty()) return refused(resolution.error);

  ControlCommandLine out;
  out.root = resolution.root;
  out.request.emplace(command, std::move(resolution.rest));
  return out;
}

}  // namespace platform
