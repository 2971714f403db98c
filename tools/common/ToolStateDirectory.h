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

// The state directory of one server: `Server` derives from ServerStateDirectory<Server>, names
// its program kProgram and takes this class's constructor
// (`using ServerStateDirectory::ServerStateDirectory;`).
template <typename Server>
class ServerStateDirectory : public ToolStateDirectory {
 public:
  // The file of the running server's ports.
  static constexpr const char* kPorts = "ports";

  // Makes the directory when missing, takes its lock and removes the ports an earlier server
  // left, so that no one reads stale ports before the new ones are written. Null with `error`
  // set when it cannot be made or another server holds it.
  static std::unique_ptr<Server> open(const std::filesystem::path& directory, std::string* error) {
    std::optional<ToolStateDirectory> opened = ToolStateDirectory::open(directory, Server::kProgram, error);
    if (!opened) return nullptr;
    opened->removeFile(Server::kPorts);
    return std::unique_ptr<Server>(new Server(std::move(*opened)));
  }

 protected:
  explicit ServerStateDirectory(ToolStateDirectory directory) : ToolStateDirectory(std::move(directory)) {}
};

}  // namespace hvx::tools
