#include "platform/prefs/PreferenceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/prefs/PreferenceDomainName.h"

namespace platform {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::vector<uint8_t>& out, size_t expected) {
  out.reserve(expected);
  uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
    if (out.size() > static_cast<size_t>(PreferenceFile::kMaxFileSize)) return true;  // the caller refuses it
  }
}

bool fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

PreferenceFile::PreferenceFile(const std::filesystem::path& directory, std::string domain)
    : fileName_(preferenceFileName(domain)),
      temporaryName_(preferenceTemporaryFileName(domain)),
      corruptName_(preferenceCorruptFileName(domain)),
      path_(directory / fileName_) {}

PreferenceFileIdentity PreferenceFile::currentIdentity() const { return PreferenceFileIdentity::ofPath(path_); }

PreferenceFileContents PreferenceFile::read() const {
  using State = PreferenceFileContents::State;
  PreferenceFileContents contents;
  hvx::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return contents;
    contents.state = State::Unreadable;
    contents.identity = currentIdentity();
    contents.error = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
    return contents;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    contents.state = State::Unreadable;
    contents.error = systemError("fstat");
    return contents;
  }
  contents.identity = PreferenceFileIdentity::fromStat(st);
  if (!S_ISREG(st.st_mode)) {
    contents.state = State::Unreadable;
    contents.error = "not a regular file";
    return contents;
  }
  if (st.st_size > kMaxFileSize) {
    contents.state = State::Corrupt;
    contents.error = "larger than " + std::to_string(kMaxFileSize) + " bytes";
    return contents;
  }
  std::vector<uint8_t> bytes;
  if (!readAll(fd.get(), bytes, static_cast<size_t>(st.st_size))) {
    contents.state = State::Unreadable;
    contents.error = systemError("read");
    return contents;
  }
  if (bytes.size() > static_cast<size_t>(kMaxFileSize)) {
    contents.state = State::Corrupt;
    contents.error = "larger than " + std::to_string(kMaxFileSize) + " bytes";
    return contents;
  }
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::span<const uint8_t>(bytes));
  if (!decoded) {
    contents.state = State::Corrupt;
    contents.error = decoded.error;
    return contents;
  }
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    contents.state = State::Corrupt;
    contents.error = std::string("the top value is ") + hvx::Value::kindName(decoded.value->kind()) +
                     ", not a dictionary";
    return contents;
  }
  contents.state = State::Loaded;
  contents.values = *dictionary;
  return contents;
}

bool PreferenceFile::setAside(const PreferenceDirectoryLock& lock, const PreferenceFileIdentity& expected,
                              std::string* error) const {
  if (!(currentIdentity() == expected)) return true;  // replaced or removed since it was read
  if (::renameat(lock.directoryFd(), fileName_.c_str(), lock.directoryFd(), corruptName_.c_str()) != 0) {
    if (error) *error = systemError("rename to " + corruptName_);
    return false;
  }
  fsyncRetrying(lock.directoryFd());
  return true;
}

bool PreferenceFile::writeDurably(const PreferenceDirectoryLock& lock, std::span<const uint8_t> bytes,
                                  const PreferenceWriteHook& hook, PreferenceFileIdentity* written, bool* replaced,
                                  std::string* error) const {
  const int dir = lock.directoryFd();
  if (replaced) *replaced = false;
  auto stageAllows = [&](PreferenceWriteStage stage) {
    if (!hook || hook(stage)) return true;
    errno = EIO;
    return false;
  };
  auto fail = [&](const std::string& what) {
    std::string reason = systemError(what);
    ::unlinkat(dir, temporaryName_.c_str(), 0);
    if (error) *error = reason;
    return false;
  };

  // A temporary file left by a write that was cut short is of no use: the domain file is whole.
  if (::unlinkat(dir, temporaryName_.c_str(), 0) != 0 && errno != ENOENT) {
    if (error) *error = systemError("remove " + temporaryName_);
    return false;
  }
  hvx::UniqueFd fd(::openat(dir, temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = systemError("create " + temporaryName_);
    return false;
  }
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod " + temporaryName_);
  if (!stageAllows(PreferenceWriteStage::TemporaryCreated)) return fail("write " + temporaryName_);
  const size_t half = bytes.size() / 2;
  if (!writeAll(fd.get(), bytes.data(), half)) return fail("write " + temporaryName_);
  if (!stageAllows(PreferenceWriteStage::TemporaryPartlyWritten)) return fail("write " + temporaryName_);
  if (!writeAll(fd.get(), bytes.data() + half, bytes.size() - half)) return fail("write " + temporaryName_);
  if (!fsyncRetrying(fd.get())) return fail("fsync " + temporaryName_);
  if (!stageAllows(PreferenceWriteStage::TemporarySynced)) return fail("fsync " + temporaryName_);
  fd.reset();
  if (::renameat(dir, temporaryName_.c_str(), dir, fileName_.c_str()) != 0) return fail("rename " + temporaryName_);
  if (replaced) *replaced = true;
  if (hook) hook(PreferenceWriteStage::Renamed);
  if (written) *written = currentIdentity();
  if (!fsyncRetrying(dir)) {
    if (error) *error = systemError("fsync of the directory");
    return false;
  }
  return true;
}

}  // namespace platform
