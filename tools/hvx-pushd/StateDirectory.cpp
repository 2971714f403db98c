#include "tools/hvx-pushd/StateDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/files/BoundedFile.h"
#include "platform/files/DurableFile.h"

namespace hvx::pushd {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  platform::BoundedFileOptions options;
  options.maxBytes = 4096;
  platform::BoundedFile read = platform::readBoundedFile(file, options);
  if (read.status != platform::BoundedFile::Status::read) return std::nullopt;
  return std::string(read.bytes.begin(), read.bytes.end());
}

}  // namespace

std::unique_ptr<StateDirectory> StateDirectory::open(const std::filesystem::path& directory, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory)) {
    *error = directory.string() + ": cannot make the state directory";
    return nullptr;
  }
  ::chmod(directory.c_str(), 0700);
  const std::filesystem::path lockFile = directory / kLock;
  hvx::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    *error = lockFile.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = directory.string() + ": another hvx-pushd uses this state directory";
    return nullptr;
  }
  return std::unique_ptr<StateDirectory>(new StateDirectory(std::filesystem::absolute(directory), std::move(lock)));
}

bool StateDirectory::writeFile(const char* name, const std::string& contents, std::string* error) {
  const std::filesystem::path target = file(name);
  platform::DurableWriteResult written = platform::writeFileDurably(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  if (!written) {
    *error = target.string() + ": " + written.error;
    return false;
  }
  return true;
}

void StateDirectory::removeFile(const char* name) { ::unlink(file(name).c_str()); }

std::optional<std::string> StateDirectory::adminToken(std::string* error) {
  if (std::optional<std::string> token = readAdminToken(path_)) return token;
  auto bytes = hvx::crypto::secureRandomBytes(32);
  if (!bytes) {
    *error = "no random bytes for the admin token";
    return std::nullopt;
  }
  const std::string token = hvx::crypto::hexString(*bytes);
  if (!writeFile(kAdminToken, token + "\n", error)) return std::nullopt;
  return token;
}

std::optional<std::string> StateDirectory::readAdminToken(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kAdminToken);
  if (!text) return std::nullopt;
  std::string token = trimmed(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

std::string StateDirectory::portsText(const Ports& ports) {
  return "push-port=" + std::to_string(ports.push) + "\nadmin-port=" + std::to_string(ports.admin) + "\n";
}

std::optional<StateDirectory::Ports> StateDirectory::readPorts(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Ports ports;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = trimmed(line.substr(equals + 1));
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number == 0 || number > 65535) continue;
    if (key == "push-port") ports.push = static_cast<uint16_t>(number);
    if (key == "admin-port") ports.admin = static_cast<uint16_t>(number);
  }
  if (ports.push == 0 || ports.admin == 0) return std::nullopt;
  return ports;
}

}  // namespace hvx::pushd
