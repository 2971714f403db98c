/*
 * Builds the socket address from an open directory descriptor, so the descriptor must stay open
 * for as long as the path is used.
 */
#include "platform/unixsocket/DirectorySocketAddress.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

DirectorySocketAddress::DirectorySocketAddress(const std::filesystem::path& directory, const std::string& name)
    : name_(name) {
  directoryFd_.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd_) {
    error_ = "cannot open " + directory.string() + ": " + std::strerror(errno);
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(directoryFd_.get()) + "/" + name;
  // A slash would lead out of the directory. The length test uses >= to leave room for the
  // terminating NUL, which the copy and `length_` both include.
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof(address_.sun_path)) {
    error_ = "socket name \"" + name + "\" is not usable";
    directoryFd_.reset();
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace platform
