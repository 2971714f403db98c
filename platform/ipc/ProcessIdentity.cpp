/*
 * Reads a process's start time and executable path from /proc. startTime() loads the stat text and
 * leaves the parsing to startTimeFromStat(), which needs no live process.
 */
#include "platform/ipc/ProcessIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "platform/base/UniqueFd.h"

namespace platform {

std::optional<uint64_t> ProcessIdentity::startTimeFromStat(std::string_view statText) {
  // The last ')' ends the command name even if the name holds one: in "12 (a) b) S 1" the rest is
  // " S 1".
  const size_t close = statText.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = statText.substr(close + 1);
  // After ')' come field 3 (state) onwards; starttime is field 22, the 20th of them.
  constexpr int kFieldsToSkip = 19;
  size_t position = 0;
  // Field 0 is the state and field 1 the parent pid, so index 19 is field 3 + 19 = 22.
  for (int field = 0; field <= kFieldsToSkip; ++field) {
    while (position < rest.size() && rest[position] == ' ') ++position;
    if (position >= rest.size()) return std::nullopt;
    const size_t end = rest.find(' ', position);
    if (field == kFieldsToSkip) {
      std::string_view text = rest.substr(position, end == std::string_view::npos ? rest.size() - position : end - position);
      while (!text.empty() && (text.back() == '\n')) text.remove_suffix(1);
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole field must be digits: "12x" stops early, and a number too big for 64 bits sets
      // ec.
      if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    position = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> ProcessIdentity::startTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  hvx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[4096];
  size_t length = 0;
  // One read may return only part of the text, so reading goes on to end of file or a full buffer.
  while (length < sizeof buffer) {
    const ssize_t got = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  return startTimeFromStat(std::string_view(buffer, length));
}

std::string ProcessIdentity::executablePath(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
  // may be cut, so 4095 bytes is the longest accepted.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace platform
