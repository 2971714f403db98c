/*
 * Claims a server's state directory and reads and writes the small text files in it. The opener
 * makes the directory, takes the lock and hands both to the object, so whoever holds the object
 * also holds the lock. Writes go through one durable path, and reads share one bounded reader that
 * trims the end of the text. The static readers take no lock, so another process can use them
 * while the server runs.
 */
#include "tools/common/ToolStateDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <span>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/files/BoundedFile.h"
#include "platform/files/DurableFile.h"

namespace hvx::tools {

std::optional<ToolStateDirectory> ToolStateDirectory::open(const std::filesystem::path& directory,
                                                           const std::string& program, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory)) {
    *error = directory.string() + ": cannot make the state directory";
    return std::nullopt;
  }
  ::chmod(directory.c_str(), 0700);
  const std::filesystem::path lockFile = directory / kLockFile;
  // O_CREAT lets the first start make the file, and O_NOFOLLOW makes the open fail when "lock" is
  // a symbolic link. O_CLOEXEC closes the descriptor in a program this process starts; an
  // inherited one would keep the lock held after the server ends.
  hvx::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    *error = lockFile.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // LOCK_NB returns at once instead of waiting for the holder. The kernel drops the lock when its
  // last descriptor closes, so a lock file left behind by a dead server blocks nobody.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = directory.string() + ": another " + program + " uses this state directory";
    return std::nullopt;
  }
  // The lock now lives as long as the returned object. The absolute path keeps later file names
  // right if the process changes its working directory.
  return ToolStateDirectory(std::filesystem::absolute(directory), std::move(lock));
}

bool ToolStateDirectory::writeFile(const char* name, const std::string& contents, std::string* error) const {
  const std::filesystem::path target = file(name);
  platform::DurableWriteResult written = platform::writeFileDurably(
      target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  if (!written) {
    *error = target.string() + ": " + written.error;
    return false;
  }
  return true;
}

// The result of unlink is ignored, so removing a file that is not there does nothing.
void ToolStateDirectory::removeFile(const char* name) const { ::unlink(file(name).c_str()); }

std::optional<std::string> ToolStateDirectory::adminToken(std::string* error) const {
  // A stored token wins over a new one, so clients that read it before a restart can go on using
  // it.
  if (std::optional<std::string> token = readAdminToken(path_)) return token;
  auto bytes = hvx::crypto::secureRandomBytes(32);
  if (!bytes) {
    *error = "no random bytes for the admin token";
    return std::nullopt;
  }
  const std::string token = hvx::crypto::hexString(*bytes);
  if (!writeFile(kAdminTokenFile, token + "\n", error)) return std::nullopt;
  return token;
}

std::optional<std::string> ToolStateDirectory::readAdminToken(const std::filesystem::path& directory) {
  std::optional<std::string> token = readSmallFile(directory / kAdminTokenFile);
  // A file of only new lines and spaces is trimmed to nothing and counts as no token, so
  // adminToken then makes a new one.
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::optional<std::string> ToolStateDirectory::readSmallFile(const std::filesystem::path& file) {
  platform::BoundedFileOptions options;
  options.maxBytes = 4096;
  platform::BoundedFile read = platform::readBoundedFile(file, options);
  if (read.status != platform::BoundedFile::Status::read) return std::nullopt;
  std::string text(read.bytes.begin(), read.bytes.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::pair<std::string, std::string>> ToolStateDirectory::keyValueLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The first '=' splits the line, so "A=b=c" gives "A" and "b=c". Spaces around it stay, and a
    // repeated key gives a pair each time.
    const size_t equals = line.find('=');
    if (equals != std::string::npos) pairs.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return pairs;
}

std::optional<uint16_t> ToolStateDirectory::portNumber(const std::string& text) {
  char* end = nullptr;
  const unsigned long number = std::strtoul(text.c_str(), &end, 10);
  // The end pointer catches trailing text such as "80x", and the upper bound catches "70000". A
  // number too large for the type comes back as its largest value and fails the same bound.
  if (text.empty() || *end != '\0' || number == 0 || number > 65535) return std::nullopt;
  return static_cast<uint16_t>(number);
}

}  // namespace hvx::tools
