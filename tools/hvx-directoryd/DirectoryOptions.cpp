/*
 * Turns the argument list into either options to run with or an exit status. The shared parser
 * splits the line, the standard options are answered first, and then each value is checked in
 * turn. The first bad value ends the work through the refuse lambda, so a returned
 * DirectoryOptions has passed all of these checks.
 */
#include "tools/hvx-directoryd/DirectoryOptions.h"

#include "platform/cli/ProgramOptions.h"
#include "platform/cli/ProgramUsage.h"
#include "tools/hvx-directoryd/DirectoryUsage.h"

namespace hvx::directoryd {

DirectoryCommandLine parseDirectoryCommandLine(const std::vector<std::string>& arguments) {
  const platform::ProgramUsage& usage = directoryUsage();
  const platform::ProgramOptions line = platform::ProgramOptions::parse(
      arguments,
      {{.name = "state", .takesValue = true}, {.name = "port", .takesValue = true}, {.name = "push-ca", .takesValue = true},
       {.name = "push-server", .takesValue = true}, {.name = "mail-drop", .takesValue = true}},
      /*takesOperands=*/true);
  // Comes before the checks below, so a line answered here keeps that status whatever its --port
  // or --state hold.
  if (std::optional<int> status = platform::answerStandardOptions(line, usage)) return {std::nullopt, *status};
  auto refuse = [&usage](const std::string& error) {
    return DirectoryCommandLine{std::nullopt, platform::refuseCommandLine(usage, error)};
  };
  DirectoryOptions options;
  if (std::optional<std::string> port = line.value("port")) {
    // Length and digits are tested before std::stoul, which would otherwise throw on text or
    // overflow. "00080" gives 80, while "70000" passes both tests and is refused by the range.
    if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(*port) > 65535) {
      return refuse("--port takes a number from 0 to 65535");
    }
    options.port = static_cast<uint16_t>(std::stoul(*port));
  }
  options.state = line.value("state").value_or("");
  // A missing --state and an empty one look the same here, and both are refused.
  if (options.state.empty()) return refuse("--state DIR is required");
  options.pushCA = line.value("push-ca");
  if (options.pushCA && options.pushCA->empty()) return refuse("--push-ca needs a file");
  options.pushServer = line.value("push-server");
  if (options.pushServer && options.pushServer->empty()) return refuse("--push-server needs a directory");
  options.mailDrop = line.value("mail-drop");
  if (options.mailDrop && options.mailDrop->empty()) return refuse("--mail-drop needs a directory");
  // Serving takes no operands. "admin a b" selects admin mode with adminArguments {"a", "b"}.
  if (!line.operands.empty()) {
    if (line.operands[0] != "admin") return refuse("unexpected argument " + line.operands[0]);
    if (line.operands.size() < 2) return refuse("admin needs a command");
    options.mode = DirectoryOptions::Mode::admin;
    options.adminArguments.assign(line.operands.begin() + 1, line.operands.end());
  }
  return {options, 0};
}

}  // namespace hvx::directoryd
