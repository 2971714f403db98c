#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include "platform/base/UniqueFd.h"

namespace platform {

// A Unix socket address for a name in a directory, reached through "/proc/self/fd/N/<name>"
// of an O_PATH descriptor of the directory, so the path in sun_path stays short however long
// the root is. Keep the object alive while binding or connecting with its address.
class DirectorySocketAddress {
 public:
  // Success: an address. Failure: invalid() with a reason (the directory cannot be opened, or
  // the name is too long). Any thread.
  DirectorySocketAddress(const std::filesystem::path& directory, const std::string& name);

  bool valid() const { return directoryFd_.valid() && length_ > 0; }
  const std::string& error() const { return error_; }

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }

  // The directory descriptor, for *at() calls on the socket file.
  int directoryFd() const { return directoryFd_.get(); }
  const std::string& name() const { return name_; }

 private:
  hvx::UniqueFd directoryFd_;
  std::string name_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  std::string error_;
};

}  // namespace platform
