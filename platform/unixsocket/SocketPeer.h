#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// Who connected a Unix stream socket, as the kernel recorded it at connect (SO_PEERCRED): the
// connecting process's pid (0 when it lives in a pid namespace this process cannot see), its
// effective uid and gid.
struct SocketPeer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);

  // The peer of the connected socket `fd`, or none when the kernel does not tell. Any thread.
  static std::optional<SocketPeer> of(int fd);

  // The users a daemon's sockets serve besides the file modes: its own effective uid and root.
  bool isSameUserOrRoot() const;
};

}  // namespace platform
