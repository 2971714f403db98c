#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace hvx::tools {

// The --state directory of a loopback server: made 0700 and held by one server at a time
// through an exclusive lock on its file "lock". Small files the server writes for others (its
// ports, the admin token) replace the old ones whole (a temporary file, fsync, rename, fsync
// of the directory).
class ToolStateDirectory {
 public:
  static constexpr const char* kLockFile = "lock";
  static constexpr const char* kAdminTokenFile = "admin-token";

  // Makes the directory when missing and takes its lock. None with `error` set when it cannot be
  // made or another server holds it (`program` names the server in that message).
  static std::optional<ToolStateDirectory> open(const std::filesystem::path& directory, const std::string& program,
                                                std::string* error);

  // Opens `directory` as the state directory `Server` of one server (a class on this one that
  // befriends it) and removes the `portsFile` a server that ran before left, so that no one reads
  // stale ports before the new ones are written. Null with `error` set, as `open`.
  template <typename Server>
  static std::unique_ptr<Server> openForServer(const std::filesystem::path& directory, const std::string& program,
                                               const char* portsFile, std::string* error) {
    std::optional<ToolStateDirectory> opened = open(directory, program, error);
    if (!opened) return nullptr;
    opened->removeFile(portsFile);
    return std::unique_ptr<Server>(new Server(std::move(*opened)));
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const char* name) const { return path_ / name; }

  bool writeFile(const char* name, const std::string& contents, std::string* error) const;
  void removeFile(const char* name) const;
  // The admin token, made (64 hexadecimal digits) at the first start and kept.
  std::optional<std::string> adminToken(std::string* error) const;

  // The token a running server wrote into `directory`; none when there is none.
  static std::optional<std::string> readAdminToken(const std::filesystem::path& directory);
  // A file of at most 4096 bytes without its trailing new lines and spaces; none when unreadable.
  static std::optional<std::string> readSmallFile(const std::filesystem::path& file);
  // The KEY=VALUE lines of such a file (its ports), in order; a line without '=' is passed over.
  static std::vector<std::pair<std::string, std::string>> keyValueLines(const std::string& text);
  // A port number written in decimal, 1 to 65535; none for anything else.
  static std::optional<uint16_t> portNumber(const std::string& text);

 private:
  ToolStateDirectory(std::filesystem::path path, hvx::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  hvx::UniqueFd lock_;
};

}  // namespace hvx::tools
