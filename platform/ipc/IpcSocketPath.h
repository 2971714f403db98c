#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"

namespace platform {

// Where an endpoint's socket lives: run/<16 hex digits of the SHA-256 of the name>.sock. The
// socket is bound and connected through /proc/self/fd/N/<file> of an O_PATH descriptor of
// run/, so the address stays short however long the root is.
class IpcSocketPath {
 public:
  // "0123456789abcdef.sock" for an endpoint name. Pure; any thread.
  static std::string fileNameForEndpoint(std::string_view endpointName);

  // The full path under the current root's run/ (for logs and tests). Any thread.
  static std::filesystem::path pathForEndpoint(std::string_view endpointName);

  // Opens run/ of the current root as an O_PATH directory descriptor; empty with a reason
  // when it does not exist. Any thread.
  static hvx::UniqueFd openRunDirectory(std::string* error);

  // The address "/proc/self/fd/<runFd>/<file>"; none when it would not fit sun_path.
  static std::optional<sockaddr_un> addressThrough(int runDirectoryFd, std::string_view fileName,
                                                   socklen_t* length);
};

}  // namespace platform
