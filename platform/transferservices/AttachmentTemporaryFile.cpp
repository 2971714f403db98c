/*
 * Puts attachment bytes into a uniquely named file whose lifetime is tied to an object. Writing
 * first makes and checks the directory, then creates the file, hands its path to the object and
 * only then fills it, so any later failure cleans up through the destructor. The object keeps the
 * path but no open descriptor.
 */
#include "platform/transferservices/AttachmentTemporaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files/DurableFile.h"
#include "platform/paths/PrivateDirectories.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

// The directory is ours and closed to others: a directory (not a link to one), owned by this
// user, with no group or other permission bits.
bool directoryIsPrivate(const std::filesystem::path& directory, std::string* error) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below.
  // For the mode, 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and is refused.
  if (::lstat(directory.c_str(), &status) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    *error = directory.string() + " is not a private directory of this user";
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path AttachmentTemporaryFile::defaultDirectory() { return RootDirectory::state() / "attachments"; }

std::unique_ptr<AttachmentTemporaryFile> AttachmentTemporaryFile::write(const std::filesystem::path& directory,
                                                                        std::span<const uint8_t> bytes,
                                                                        std::string* error) {
  std::string reason;
  if (!makePrivateDirectories(directory, &reason) || !directoryIsPrivate(directory, &reason)) {
    *error = "Failed to create temporary directory: " + reason;
    return nullptr;
  }
  const std::string pattern = (directory / "attachment-XXXXXX").string();
  // mkstemp replaces the X characters in place, so it needs a writable, null-terminated buffer
  // rather than the constant string.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = "Failed to create temporary directory: " + std::string(std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<AttachmentTemporaryFile> file(new AttachmentTemporaryFile(std::filesystem::path(name.data())));
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno and hide the real reason for the failure.
  const int writeErrno = errno;
  ::close(fd);
  if (!written) {
    *error = "Failed to write wrapped data: " + std::string(std::strerror(writeErrno));
    return nullptr;  // the destructor removes the partial file
  }
  return file;
}

// Any error text from remove() is dropped here; call remove() directly to learn of a failure.
AttachmentTemporaryFile::~AttachmentTemporaryFile() { remove(); }

std::optional<std::string> AttachmentTemporaryFile::remove() {
  if (removed_) return std::nullopt;
  // Set before unlink, so deletion is tried only once, and the destructor does nothing after an
  // explicit call. A file that is already gone (ENOENT) counts as removed.
  removed_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace platform
