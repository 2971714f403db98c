#include "platform/notify/NotifyStateDirectory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/UniqueFd.h"
#include "platform/files/DurableFile.h"

namespace platform {
namespace {

constexpr size_t kRecordSize = 16;

// Shifting makes the byte order independent of the host: 0x0102 is stored as 02 01 and six zeros.
void putLittleEndian(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLittleEndian(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Reads errno, so it must run before cleanup such as unlink can overwrite it.
void setError(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
}

// Holds the directory's lock file locked for one read-modify-write.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& directory) {
    // A separate file is locked because state files are replaced by rename, and a lock on one
    // would stay with the replaced file. Each lock opens its own descriptor, so threads of one
    // process exclude each other too.
    fd_.reset(::open((directory / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_.reset();
  }
  bool held() const { return fd_.valid(); }  // closing the descriptor releases the lock

 private:
  hvx::UniqueFd fd_;
};

}  // namespace

bool NotifyStateDirectory::ensureExists(std::string* error) const {
  std::error_code ec;
  if (std::filesystem::is_directory(directory_, ec)) return true;
  std::filesystem::create_directories(directory_.parent_path(), ec);
  // EEXIST counts as success because another process may create the directory after the check
  // above. A parent that could not be created shows up as this call failing.
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    setError(error, "cannot create " + directory_.string());
    return false;
  }
  return true;
}

NotifyRecord NotifyStateDirectory::read(const std::string& fileName) const { return read(fileName, nullptr); }

NotifyRecord NotifyStateDirectory::read(const std::string& fileName, bool* intact) const {
  if (intact) *intact = false;
  hvx::UniqueFd fd(::open((directory_ / fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  uint8_t bytes[kRecordSize + 1];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kRecordSize) return {};
  if (intact) *intact = true;
  return NotifyRecord{getLittleEndian(bytes), getLittleEndian(bytes + 8)};
}

bool NotifyStateDirectory::write(const std::string& fileName, const NotifyRecord& record, bool replacing,
                                 std::string* error) const {
  static std::atomic<uint64_t> counter{0};
  const std::string temporary =
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const std::filesystem::path temporaryPath = directory_ / temporary;
  hvx::UniqueFd fd(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    setError(error, "cannot create " + temporaryPath.string());
    return false;
  }
  uint8_t bytes[kRecordSize];
  putLittleEndian(bytes, record.state);
  putLittleEndian(bytes + 8, record.generation);
  if (!writeAll(fd.get(), bytes)) {
    setError(error, "cannot write " + temporaryPath.string());
    ::unlink(temporaryPath.c_str());
    return false;
  }
  fd.reset();
  const std::filesystem::path statePath = directory_ / fileName;
  // A whole record already there is swapped with the new one rather than renamed over: a rename
  // onto an existing file makes some file systems write the new file's data out at once, which
  // cost most of a post. Either way readers find a whole record under the name at every moment,
  // and watchers hear IN_MOVED_TO for it; the old record, now under the temporary name, goes.
  if (replacing && ::renameat2(AT_FDCWD, temporaryPath.c_str(), AT_FDCWD, statePath.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporaryPath.c_str());
    return true;
  }
  if (::rename(temporaryPath.c_str(), statePath.c_str()) != 0) {
    setError(error, "cannot rename onto " + statePath.string());
    ::unlink(temporaryPath.c_str());
    return false;
  }
  return true;
}

template <class Change>
bool NotifyStateDirectory::change(const std::string& fileName, Change&& change, std::string* error) const {
  if (!ensureExists(error)) return false;
  DirectoryLock lock(directory_);
  if (!lock.held()) {
    setError(error, "cannot lock " + directory_.string());
    return false;
  }
  bool intact = false;
  NotifyRecord record = read(fileName, &intact);
  if (!change(record) && intact) return true;
  return write(fileName, record, intact, error);
}

bool NotifyStateDirectory::setState(const std::string& fileName, uint64_t state, std::string* error) const {
  // The state a file already holds is not written again: readers would see the same record, and
  // watchers hear only posts (a restarted daemon sets most of its states to what they were).
  return change(
      fileName,
      [state](NotifyRecord& r) {
        if (r.state == state) return false;
        r.state = state;
        return true;
      },
      error);
}

bool NotifyStateDirectory::bumpGeneration(const std::string& fileName, std::string* error) const {
  return change(
      fileName,
      [](NotifyRecord& r) {
        ++r.generation;
        return true;
      },
      error);
}

}  // namespace platform
