/*
 * Turns the text of a /proc stat file into a ProcessStatus: read() collects the file in a stack
 * buffer and hands it to parse(), which walks the words after the command name and stops at the
 * start time.
 */
#include "platform/procfs/ProcessStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/base/UniqueFd.h"

namespace platform {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\n'; }

}  // namespace

std::optional<ProcessStatus> ProcessStatus::parse(std::string_view text) {
  // For "7 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so S is counted as field 3.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 is the state; the start time is field 22, the 20th after the state.
  size_t field = 2;
  ProcessStatus status;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    if (i >= rest.size()) break;
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view word = rest.substr(i, end - i);
    ++field;
    if (field == 3) {
      if (word.size() != 1) return std::nullopt;
      status.state = word.front();
    } else if (field == 22) {
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), status.startTime);
      // The whole word must be a number that fits: 12x and a value beyond 64 bits both give
      // absent.
      if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
      return status;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<ProcessStatus> ProcessStatus::read(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  hvx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[4096];
  size_t length = 0;
  // One read may return only part of the text, so reading goes on until the end of the file or a
  // full buffer.
  while (length < sizeof buffer) {
    const ssize_t got = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  return parse(std::string_view(buffer, length));
}

}  // namespace platform
