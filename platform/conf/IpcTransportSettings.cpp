/*
 * Starts from the default limits for unfinished frames and replaces the two for which the file
 * gives a usable number.
 */
#include "platform/conf/IpcTransportSettings.h"

#include <optional>

#include "platform/conf/SecondsSetting.h"
#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

std::filesystem::path IpcTransportSettings::defaultPath() { return RootDirectory::conf() / kFileName; }

UnfinishedFrameTimeLimits IpcTransportSettings::read(const std::filesystem::path& path, std::string* reason) {
  UnfinishedFrameTimeLimits limits;
  PropertyListFile::Result file = PropertyListFile::read(path);
  if (file.status == PropertyListFile::Status::refused) {
    if (reason) *reason = path.string() + " refused: " + file.reason;
    return limits;
  }
  if (file.status == PropertyListFile::Status::missing) return limits;
  // The two keys do not depend on each other. If both are out of range, both defaults stay and the
  // reason holds two messages, since the reader appends to it.
  if (std::optional<double> idle = readSecondsSetting(file.dictionary, kFrameIdleTimeoutKey, path, reason)) {
    limits.idleSeconds = *idle;
  }
  if (std::optional<double> limit = readSecondsSetting(file.dictionary, kFrameTimeLimitKey, path, reason)) {
    limits.frameTimeLimitSeconds = *limit;
  }
  return limits;
}

}  // namespace platform
