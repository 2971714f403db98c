#include "tools/hvx-directoryd/DirectoryOptions.h"

#include "tools/common/ToolCommandLine.h"
#include "tools/hvx-directoryd/DirectoryUsage.h"

namespace hvx::directoryd {

DirectoryCommandLine parseDirectoryCommandLine(const std::vector<std::string>& arguments) {
  const hvx::tools::ToolCommandLine line(arguments,
                                         {{.name = "port", .takesValue = true},
                                          {.name = "push-ca", .takesValue = true},
                                          {.name = "push-server", .takesValue = true},
                                          {.name = "mail-drop", .takesValue = true}},
                                         directoryUsage());
  if (std::optional<int> status = line.answered()) return {std::nullopt, *status};
  auto refuse = [&line](const std::string& error) { return DirectoryCommandLine{std::nullopt, line.refuse(error)}; };
  DirectoryOptions options;
  if (std::optional<std::string> port = line.value("port")) {
    if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(*port) > 65535) {
      return refuse("--port takes a number from 0 to 65535");
    }
    options.port = static_cast<uint16_t>(std::stoul(*port));
  }
  if (std::optional<int> status = line.readState(options)) return {std::nullopt, *status};
  options.pushCA = line.value("push-ca");
  if (options.pushCA && options.pushCA->empty()) return refuse("--push-ca needs a file");
  options.pushServer = line.value("push-server");
  if (options.pushServer && options.pushServer->empty()) return refuse("--push-server needs a directory");
  options.mailDrop = line.value("mail-drop");
  if (options.mailDrop && options.mailDrop->empty()) return refuse("--mail-drop needs a directory");
  if (std::optional<int> status = line.readAdminOperands(options)) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace hvx::directoryd
