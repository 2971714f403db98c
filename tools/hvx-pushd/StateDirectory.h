#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

namespace hvx::pushd {

// The files of hvx-pushd's state directory (docs/formats.md, "Push service"): the database,
// the admin token, the ports of the running server and the CA certificate. The directory is
// made 0700; files the server writes for others replace the old ones whole (a temporary file,
// fsync, rename, fsync of the directory).
class StateDirectory {
 public:
  static constexpr const char* kDatabase = "pushd.db";
  static constexpr const char* kAdminToken = "admin-token";
  static constexpr const char* kPorts = "ports";
  static constexpr const char* kCertificate = "push-ca.pem";
  static constexpr const char* kLock = "lock";

  // Makes the directory when missing and takes its lock, so that one server at a time uses it.
  // Null with `error` set when it cannot be made or another server holds it.
  static std::unique_ptr<StateDirectory> open(const std::filesystem::path& directory, std::string* error);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const char* name) const { return path_ / name; }

  // The admin token, made (64 hexadecimal digits) at the first start and kept.
  std::optional<std::string> adminToken(std::string* error);
  bool writeFile(const char* name, const std::string& contents, std::string* error);
  void removeFile(const char* name);

  // Reads the token and the ports a running server wrote (for the admin sub-command).
  static std::optional<std::string> readAdminToken(const std::filesystem::path& directory);
  struct Ports {
    uint16_t push = 0;
    uint16_t admin = 0;
  };
  static std::optional<Ports> readPorts(const std::filesystem::path& directory);
  static std::string portsText(const Ports& ports);

 private:
  StateDirectory(std::filesystem::path path, hvx::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  hvx::UniqueFd lock_;
};

}  // namespace hvx::pushd
