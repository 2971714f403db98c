/*
 * Reads a whole regular file through a single descriptor, in a fixed order: open, fstat, the
 * caller's check, the size test, then the read loop. The first failure ends it through `failed`,
 * which clears the bytes so that partial content is never returned. The size is tested again while
 * reading, since the file can grow after the fstat.
 */
#include "platform/files/BoundedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/UniqueFd.h"

namespace platform {
namespace {

// Callers that already have the fstat result pass `file` so that `info` and `opened` survive;
// earlier failures omit it, leaving `opened` false.
BoundedFile failed(BoundedFile::Status status, std::string reason, BoundedFile file = {}) {
  file.status = status;
  file.reason = std::move(reason);
  file.bytes.clear();
  return file;
}

std::string tooLargeReason(uint64_t maxBytes) { return "larger than " + std::to_string(maxBytes) + " bytes"; }

}  // namespace

BoundedFile readBoundedFile(const std::filesystem::path& path, const BoundedFileOptions& options) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.followSymlinks ? 0 : O_NOFOLLOW);
  hvx::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return {};
    // When links are followed, ELOOP means too many of them, so the short reason is kept for
    // O_NOFOLLOW.
    return failed(BoundedFile::Status::unreadable, errno == ELOOP && !options.followSymlinks
                                                       ? "is a symbolic link"
                                                       : std::string(std::strerror(errno)));
  }
  BoundedFile file;
  if (::fstat(fd.get(), &file.info) != 0) {
    return failed(BoundedFile::Status::unreadable, std::string("fstat: ") + std::strerror(errno));
  }
  file.opened = true;
  if (!S_ISREG(file.info.st_mode)) return failed(BoundedFile::Status::unreadable, "not a regular file", file);
  if (options.check) {
    if (std::optional<std::string> refusal = options.check(file.info)) {
      return failed(BoundedFile::Status::unreadable, *refusal, file);
    }
  }
  if (static_cast<uint64_t>(file.info.st_size) > options.maxBytes) {
    return failed(BoundedFile::Status::tooLarge, tooLargeReason(options.maxBytes), file);
  }
  // Up to one byte past the bound, so that a file grown since the fstat is still refused.
  file.bytes.reserve(static_cast<size_t>(file.info.st_size));
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal arrived before any data was read; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(BoundedFile::Status::unreadable, std::string("read: ") + std::strerror(errno), file);
    if (n == 0) break;
    file.bytes.insert(file.bytes.end(), buffer, buffer + n);
    // With `maxBytes` 100, a file of 80 bytes at the fstat that has grown to 120 is refused here.
    if (file.bytes.size() > options.maxBytes) {
      return failed(BoundedFile::Status::tooLarge, tooLargeReason(options.maxBytes), file);
    }
  }
  file.status = BoundedFile::Status::read;
  return file;
}

}  // namespace platform
