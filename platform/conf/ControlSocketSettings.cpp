#include "platform/conf/ControlSocketSettings.h"

#include <cmath>
#include <optional>

#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

std::filesystem::path ControlSocketSettings::defaultPath() { return RootDirectory::conf() / kFileName; }

ControlServer::Options ControlSocketSettings::read(const std::filesystem::path& path, std::string* reason) {
  ControlServer::Options options;
  PropertyListFile::Result file = PropertyListFile::read(path);
  if (file.status == PropertyListFile::Status::refused) {
    if (reason) *reason = path.string() + " refused: " + file.reason;
    return options;
  }
  const hvx::Value* value = file.dictionary.find(kIdleTimeoutKey);
  if (file.status == PropertyListFile::Status::missing || !value) return options;
  std::optional<double> seconds = value->doubleValue();
  if (value->kind() == hvx::Value::Kind::Integer) {
    if (std::optional<int64_t> whole = value->int64Value()) seconds = static_cast<double>(*whole);
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kMaxIdleTimeoutSeconds) {
    if (reason) {
      *reason = path.string() + ": \"" + kIdleTimeoutKey + "\" must be a number of seconds above 0 and at most " +
                std::to_string(static_cast<int64_t>(kMaxIdleTimeoutSeconds)) + "; using the default";
    }
    return options;
  }
  options.idleTimeoutSeconds = *seconds;
  return options;
}

}  // namespace platform
