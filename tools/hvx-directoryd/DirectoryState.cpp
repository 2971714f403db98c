#include "tools/hvx-directoryd/DirectoryState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/crypto/Hex.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/files/BoundedFile.h"
#include "platform/files/DurableFile.h"
#include "platform/files/PropertyListFile.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace hvx::directoryd {
namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  platform::BoundedFileOptions options;
  options.maxBytes = 4096;
  platform::BoundedFile read = platform::readBoundedFile(file, options);
  if (read.status != platform::BoundedFile::Status::read) return std::nullopt;
  std::string text(read.bytes.begin(), read.bytes.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::unique_ptr<DirectoryState> DirectoryState::open(const std::filesystem::path& directory, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory)) {
    *error = directory.string() + ": cannot make the state directory";
    return nullptr;
  }
  ::chmod(directory.c_str(), 0700);
  const std::filesystem::path lockFile = directory / kLockFile;
  hvx::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    *error = lockFile.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = directory.string() + ": another hvx-directoryd uses this state directory";
    return nullptr;
  }
  std::unique_ptr<DirectoryState> state(new DirectoryState(std::filesystem::absolute(directory), std::move(lock)));
  platform::PropertyListFile::Options options;
  options.maxBytes = kMaxStateBytes;
  options.followSymlinks = false;
  platform::PropertyListFile::Result read = platform::PropertyListFile::read(directory / kStateFile, options);
  if (read.status == platform::PropertyListFile::Status::refused) {
    *error = (directory / kStateFile).string() + ": " + read.reason;
    return nullptr;
  }
  if (read.status == platform::PropertyListFile::Status::loaded) state->root_ = std::move(read.dictionary);
  return state;
}

hvx::ValueDictionary& DirectoryState::section(const std::string& name) {
  hvx::Value* found = root_.find(name);
  if (!found || !found->dictionaryValue()) {
    root_.set(name, hvx::Value(hvx::ValueDictionary()));
    found = root_.find(name);
  }
  return *found->mutableDictionary();
}

bool DirectoryState::save(std::string* error) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(root_));
  if (!encoded) {
    *error = "the state does not encode: " + encoded.error;
    return false;
  }
  platform::DurableWriteResult written = platform::writeFileDurably(path_ / kStateFile, *encoded.bytes);
  if (!written) {
    *error = (path_ / kStateFile).string() + ": " + written.error;
    return false;
  }
  return true;
}

bool DirectoryState::writeFile(const char* name, const std::string& contents, std::string* error) const {
  platform::DurableWriteResult written = platform::writeFileDurably(path_ / name, bytesOf(contents));
  if (!written) {
    *error = (path_ / name).string() + ": " + written.error;
    return false;
  }
  return true;
}

void DirectoryState::removeFile(const char* name) const { ::unlink((path_ / name).c_str()); }

std::optional<std::string> DirectoryState::adminToken(std::string* error) const {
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

std::optional<std::string> DirectoryState::readAdminToken(const std::filesystem::path& directory) {
  std::optional<std::string> token = readSmallFile(directory / kAdminTokenFile);
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::optional<uint16_t> DirectoryState::readPort(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPortFile);
  const std::string prefix = "port=";
  if (!text || text->rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = text->substr(prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace hvx::directoryd
