/*
 * Turns the launcher's configuration into a list of services, or into one reason why it cannot be
 * used. Reading is all or nothing: the first bad entry rejects the whole file, so the launcher
 * never runs with part of its ports.
 */
#include "tools/hvx-launchd/LaunchdServices.h"

#include "platform/files/PropertyListFile.h"
#include "platform/value/Value.h"

namespace hvx::launchd {

std::optional<std::vector<LaunchdService>> readLaunchdServices(const std::filesystem::path& file,
                                                               std::string* reason) {
  const platform::PropertyListFile::Result read = platform::PropertyListFile::read(file);
  if (read.status == platform::PropertyListFile::Status::missing) {
    *reason = file.string() + " is missing";
    return std::nullopt;
  }
  if (read.status == platform::PropertyListFile::Status::refused) {
    *reason = file.string() + ": " + read.reason;
    return std::nullopt;
  }
  const hvx::Value* list = read.dictionary.find("Services");
  // An absent key, a value that is not an array and an empty array are all refused alike, so a
  // returned list has at least one service.
  if (!list || !list->arrayValue() || list->arrayValue()->empty()) {
    *reason = file.string() + " names no \"Services\"";
    return std::nullopt;
  }
  std::vector<LaunchdService> services;
  for (const hvx::Value& entry : *list->arrayValue()) {
    const std::optional<std::string> port = entry.get<std::string>("Port");
    const std::optional<std::string> program = entry.get<std::string>("Program");
    if (!port || port->empty() || !program || !std::filesystem::path(*program).is_absolute()) {
      *reason = file.string() + ": a service needs a \"Port\" and an absolute \"Program\"";
      return std::nullopt;
    }
    // Two entries for one port would compete for the same socket. With ports "a", "b", "a" the
    // third entry is refused when compared with the first.
    for (const LaunchdService& earlier : services) {
      if (earlier.port == *port) {
        *reason = file.string() + ": the port " + *port + " is named twice";
        return std::nullopt;
      }
    }
    services.push_back({*port, *program});
  }
  return services;
}

}  // namespace hvx::launchd
