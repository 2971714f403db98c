#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"
#include "tools/common/ToolStateDirectory.h"

namespace hvx::directoryd {

// hvx-directoryd's state directory (made 0700, held by one server at a time through a lock) and
// the one durable file of its state, `directory.plist`: a binary property-list dictionary with
// the CA, the carrier key, accounts, issued certificates, registrations with their session
// tokens, vetting tokens and extra bag keys (layout in docs/formats.md, "Directory server").
// Every change is written whole (temporary file, fsync, rename, fsync of the directory) before
// the request that made it is answered. Not locked: the server serialises its callers.
class DirectoryState {
 public:
  static constexpr const char* kProgram = "hvx-directoryd";
  static constexpr const char* kStateFile = "directory.plist";
  static constexpr const char* kPorts = "port";
  static constexpr size_t kMaxStateBytes = size_t{64} << 20;

  // Opens (makes) the directory, takes its lock and reads the state file (none yet: empty).
  // Null with `error` set.
  static std::unique_ptr<DirectoryState> open(const std::filesystem::path& directory, std::string* error);

  const std::filesystem::path& path() const { return directory_.path(); }
  hvx::ValueDictionary& root() { return root_; }
  const hvx::ValueDictionary& root() const { return root_; }
  // The section `name` of the root (a dictionary, made when missing).
  hvx::ValueDictionary& section(const std::string& name);

  // Writes the state file; false with `error` set.
  bool save(std::string* error);

  // A small file of the directory written durably, and the admin token (64 hexadecimal digits,
  // made at the first start and kept).
  bool writeFile(const char* name, const std::string& contents, std::string* error) const {
    return directory_.writeFile(name, contents, error);
  }
  void removeFile(const char* name) const { directory_.removeFile(name); }
  std::optional<std::string> adminToken(std::string* error) const { return directory_.adminToken(error); }

  static std::optional<std::string> readAdminToken(const std::filesystem::path& directory) {
    return hvx::tools::ToolStateDirectory::readAdminToken(directory);
  }
  // The port a running server wrote (its admin interface is on it too); none when there is none.
  static std::optional<uint16_t> readPort(const std::filesystem::path& directory);
  static std::optional<uint16_t> runningAdminPort(const std::filesystem::path& directory) {
    return readPort(directory);
  }

 private:
  explicit DirectoryState(hvx::tools::ToolStateDirectory directory) : directory_(std::move(directory)) {}

  hvx::tools::ToolStateDirectory directory_;
  hvx::ValueDictionary root_;
};

}  // namespace hvx::directoryd
