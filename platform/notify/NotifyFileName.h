#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The file that holds a system-wide notify name's state in run/notify/. Names come from our
// code and from service definitions, so they are escaped before they touch the file system:
// letters, digits, '-', '_' and '.' stand as they are (a leading '.' excepted), every other
// byte becomes %XX. An escaped name longer than kMaxEscapedLength becomes "~" and the
// SHA-256 of the name in hex. The result never starts with '.', never holds '/', and two
// different names never share a file.
class NotifyFileName {
 public:
  static constexpr size_t kMaxEscapedLength = 200;

  // Success: the file name. Failure: absent for an empty name. Any thread.
  static std::optional<std::string> forName(std::string_view name);

  // True for files of run/notify/ that hold a state (not the lock file or a temporary file).
  static bool isStateFile(std::string_view fileName);
};

}  // namespace platform
