#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/unixsocket/DirectorySocketAddress.h"

namespace platform {

// The socket file a listener bound in a directory: binding that replaces only a dead socket
// file, and removing the file at the end only while it is still the one bound.
class SocketFile {
 public:
  enum class BindResult {
    bound,          // the socket is bound to the name
    answered,       // a listener answers on the name; nothing was touched
    bindFailed,     // bind failed other than for a name in use; errno says why
    replaceFailed,  // the name is taken by something that is not a dead socket, or could not be replaced; errno
  };

  // Binds `socket` to `address`. When the name is in use by a socket file nobody answers on (a
  // process that died left it), removes that file and binds again; never removes anything else.
  // When it cannot tell whether someone answers, it takes the name as answered. Any thread.
  static BindResult bindReplacingStale(int socket, const DirectorySocketAddress& address);

  // True when a listener answers on the address: connecting succeeds or waits for a backlog,
  // or no probe socket could be made. Any thread.
  static bool someoneListens(const DirectorySocketAddress& address);

  // The file now at the address, to remove it later only while it is still this one. Absent
  // when there is no file there. Any thread.
  static std::optional<SocketFile> at(const DirectorySocketAddress& address);

  // Removes the file at the address when it is still this one (not a later listener's). Any thread.
  void removeIfStillAt(const DirectorySocketAddress& address) const;

 private:
  SocketFile(dev_t device, ino_t inode) : device_(device), inode_(inode) {}

  dev_t device_;
  ino_t inode_;
};

}  // namespace platform
