/*
 * Reads a process's stat file under /proc as a whole and picks out its state letter and start
 * time. The source turns away non-positive pids and files that do not open, then hands the text to
 * parse, which gives a status only when both fields are present and well formed.
 */
#include "platform/system/ProcessStatus.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {
namespace {

class ProcStatSource : public ProcessStatusSource {
 public:
  std::optional<ProcessStatus> status(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ProcessStatus::parse(text);
  }
};

}  // namespace

std::optional<ProcessStatus> ProcessStatus::parse(std::string_view text) {
  // The name may itself hold spaces or ')', so counting starts after the last one: "7 (a) b) T 1"
  // leaves " T 1", where T is field 3.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 is the state; the start time is field 22, the 20th after the state.
  size_t field = 2;
  ProcessStatus status;
  bool haveState = false;
  bool haveStart = false;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view word = rest.substr(i, end - i);
    ++field;
    if (field == 3) {
      if (word.size() != 1) return std::nullopt;
      status.state = word.front();
      haveState = true;
    } else if (field == 22) {
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), status.startTime);
      // The whole word must be a number: "12x" stops at the x and an overflowing value sets ec,
      // and both give no status.
      if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
      haveStart = true;
      break;
    }
    i = end;
  }
  if (!haveState || !haveStart) return std::nullopt;
  return status;
}

std::shared_ptr<ProcessStatusSource> ProcessStatusSource::system() {
  static const std::shared_ptr<ProcessStatusSource> source = std::make_shared<ProcStatSource>();
  return source;
}

}  // namespace platform
