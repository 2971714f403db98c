#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unixsocket/DirectorySocketAddress.h"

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

  // The endpoint's socket address through an O_PATH descriptor of the current root's run/.
  // Failure: invalid() with a reason when run/ cannot be opened. Any thread.
  static DirectorySocketAddress addressForEndpoint(std::string_view endpointName);
};

}  // namespace platform
