/*
 * Replaces a file by writing a temporary sibling, syncing it and renaming it over the target. The
 * path overload opens the parent directory and hands over to the descriptor overload, which does
 * its steps relative to that one open directory. Errors travel in errno until systemError turns
 * them into text, so that call has to come before anything else that may change errno.
 */
#include "platform/files/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/UniqueFd.h"

namespace platform {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

bool writeAll(int fd, std::span<const uint8_t> bytes, WriteFunction write) {
  if (!write) write = &::write;
  const uint8_t* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After a short write the loop goes on from the first unwritten byte: with 10 bytes and n = 4,
    // the next call gets the remaining 6. Empty input never enters the loop and succeeds.
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool syncDirectory(int directoryFd) { return fsyncRetrying(directoryFd); }

bool syncDirectory(const std::filesystem::path& directory) {
  hvx::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && syncDirectory(fd.get());
}

DurableWriteResult writeFileDurably(int dir, const std::string& name, const std::string& temporaryName,
                                    std::span<const uint8_t> bytes, const DurableWriteOptions& options) {
  DurableWriteResult result;
  auto stageAllows = [&](DurableWriteStage stage) {
    if (!options.hook || options.hook(stage)) return true;
    // A refusal by the hook makes no system call, so errno is set here; otherwise the error text
    // would show a stale value.
    errno = EIO;
    return false;
  };
  auto fail = [&](const std::string& what) {
    // The text is built before the unlink, which may overwrite errno.
    result.error = systemError(what);
    ::unlinkat(dir, temporaryName.c_str(), 0);
    return result;
  };

  // A temporary file left by a write that was cut short is of no use: the file itself is whole.
  if (::unlinkat(dir, temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
    result.error = systemError("remove " + temporaryName);
    return result;
  }
  hvx::UniqueFd fd(
      ::openat(dir, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  // This returns without going through fail: with O_EXCL, a name that exists again after the
  // unlink above belongs to someone else and must not be removed.
  if (!fd) {
    result.error = systemError("create " + temporaryName);
    return result;
  }
  // The mode given to openat is reduced by the umask (0666 under umask 022 gives 0644); fchmod
  // sets the exact bits.
  if (::fchmod(fd.get(), options.mode) != 0) return fail("chmod " + temporaryName);
  if (!stageAllows(DurableWriteStage::TemporaryCreated)) return fail("write " + temporaryName);
  // Splitting the write gives the hook a point with partial contents: 5 bytes go out as 2, then 3.
  const size_t half = bytes.size() / 2;
  if (!writeAll(fd.get(), bytes.first(half), options.write)) return fail("write " + temporaryName);
  if (!stageAllows(DurableWriteStage::TemporaryPartlyWritten)) return fail("write " + temporaryName);
  if (!writeAll(fd.get(), bytes.subspan(half), options.write)) return fail("write " + temporaryName);
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // incomplete contents.
  if (!fsyncRetrying(fd.get())) return fail("fsync " + temporaryName);
  if (!stageAllows(DurableWriteStage::TemporarySynced)) return fail("fsync " + temporaryName);
  fd.reset();
  if (::renameat(dir, temporaryName.c_str(), dir, name.c_str()) != 0) return fail("rename " + temporaryName);
  // Set before the directory sync, so a failure there still tells the caller that the old file is
  // gone.
  result.replaced = true;
  if (options.hook) options.hook(DurableWriteStage::Renamed);
  if (!syncDirectory(dir)) {
    result.error = systemError("fsync of the directory");
    return result;
  }
  result.written = true;
  return result;
}

DurableWriteResult writeFileDurably(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                                    const DurableWriteOptions& options) {
  // A bare name such as "state" has no parent path, so the current directory is opened.
  const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  hvx::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    DurableWriteResult result;
    result.error = systemError("open " + directory.string());
    return result;
  }
  const std::string name = file.filename().string();
  return writeFileDurably(dir.get(), name, name + ".tmp", bytes, options);
}

}  // namespace platform
