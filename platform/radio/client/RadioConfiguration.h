#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// conf/radio.plist (docs/formats.md, "Radio client"): where this device's radio is and who the
// device is on it. Both keys are required; without the file, or with a refused one, the daemon
// has no radio and every radio service reports unsupported.
struct RadioConfiguration {
  std::filesystem::path socketPath;  // "SocketPath": hvx-radiod's device socket; relative to the root
  std::string identifier;            // "Identifier": this device's Bluetooth identifier (upper case)

  // The file's configuration. Absent when the file is missing (no problem noted) or refused
  // (the reasons in `problems`: not a property-list dictionary, a key missing or unusable).
  // Any thread.
  static std::optional<RadioConfiguration> read(const std::filesystem::path& file, std::vector<std::string>* problems);
  // RootDirectory::conf()/radio.plist.
  static std::filesystem::path defaultPath();
};

}  // namespace platform
