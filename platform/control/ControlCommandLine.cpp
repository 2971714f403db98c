#include "platform/control/ControlCommandLine.h"

namespace platform {

ControlCommandLine ControlCommandLine::parse(const std::vector<std::string>& arguments,
                                             const RootDirectory::EnvironmentLookup& environment) {
  ControlCommandLine out;
  RootDirectory::Resolution resolution = RootDirectory::resolve(arguments, environment);
  if (!resolution.error.empty()) {
    out.error = resolution.error;
    return out;
  }
  if (resolution.rest.empty()) {
    out.error = "no command given";
    return out;
  }
  if (resolution.rest.front().empty() || resolution.rest.front().front() == '-') {
    out.error = "unknown option " + resolution.rest.front();
    return out;
  }
  out.root = resolution.root;
  std::vector<std::string> rest(resolution.rest.begin() + 1, resolution.rest.end());
  out.request.emplace(resolution.rest.front(), std::move(rest));
  return out;
}

}  // namespace platform
