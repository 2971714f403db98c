/*
 * Starts from the control server's default options and replaces the two time settings for which
 * the file gives a usable number.
 */
#include "platform/conf/ControlSocketSettings.h"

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
  if (file.status == PropertyListFile::Status::missing) return options;
  // Each key is judged by itself: an IdleTimeout of 0 keeps its default and adds to the reason,
  // while a FrameTimeLimit of 30 beside it still takes effect.
  if (std::optional<double> idle = readSecondsSetting(file.dictionary, kIdleTimeoutKey, path, reason)) {
    options.idleTimeoutSeconds = *idle;
  }
  if (std::optional<double> limit = readSecondsSetting(file.dictionary, kFrameTimeLimitKey, path, reason)) {
    options.frameTimeLimitSeconds = *limit;
  }
  return options;
}

}  // namespace platform
