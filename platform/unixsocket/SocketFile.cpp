/*
 * Binds a Unix socket name that a dead process may still occupy, and later removes the file only
 * if it is the same one. A probe connection tells a live listener from a leftover.
 */
#include "platform/unixsocket/SocketFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.h"

namespace platform {

bool SocketFile::someoneListens(const DirectorySocketAddress& address) {
  hvx::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return true;  // cannot tell: do not remove anything
  if (::connect(probe.get(), address.address(), address.length()) == 0) return true;
  // A full backlog gives EAGAIN on a non-blocking connect, so someone is there. Other errors, such
  // as ECONNREFUSED from a leftover file, count as nobody.
  return errno == EAGAIN || errno == EINPROGRESS;
}

SocketFile::BindResult SocketFile::bindReplacingStale(int socket, const DirectorySocketAddress& address) {
  if (::bind(socket, address.address(), address.length()) == 0) return BindResult::bound;
  if (errno != EADDRINUSE) return BindResult::bindFailed;
  if (someoneListens(address)) return BindResult::answered;
  struct stat existing = {};
  if (::fstatat(address.directoryFd(), address.name().c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    return BindResult::replaceFailed;
  }
  if (!S_ISSOCK(existing.st_mode)) {
    // The fstatat succeeded and left no useful errno, so one is set for the caller to read.
    errno = EEXIST;
    return BindResult::replaceFailed;
  }
  if (::unlinkat(address.directoryFd(), address.name().c_str(), 0) != 0 ||
      ::bind(socket, address.address(), address.length()) != 0) {
    return BindResult::replaceFailed;
  }
  return BindResult::bound;
}

std::optional<SocketFile> SocketFile::at(const DirectorySocketAddress& address) {
  struct stat info = {};
  if (::fstatat(address.directoryFd(), address.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return SocketFile(info.st_dev, info.st_ino);
}

void SocketFile::removeIfStillAt(const DirectorySocketAddress& address) const {
  struct stat current = {};
  // Device and inode are compared together, because an inode number is unique only within its file
  // system.
  if (::fstatat(address.directoryFd(), address.name().c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      current.st_dev == device_ && current.st_ino == inode_) {
    ::unlinkat(address.directoryFd(), address.name().c_str(), 0);
  }
}

}  // namespace platform
