/*
 * Reads one password line from a stream, with a prompt and hidden typing when the stream is a
 * terminal. The echo guard lives in an inner block around the reading loop, so the terminal gets
 * its old settings back on each way out of it, the early return included.
 */
#include "tools/hvxctl/PromptAnswer.h"

#include <termios.h>
#include <unistd.h>

namespace hvxctl {

namespace {

// Turns the terminal's echo off for as long as it lives; nothing for a file or a pipe.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // saved_ must be filled here before anything changes, since the destructor writes it back.
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed but not yet read, so keys pressed before the echo
    // went off are not taken into the password.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> readPasswordLine(std::FILE* input) {
  const int fd = fileno(input);
  const bool terminal = fd >= 0 && isatty(fd);
  if (terminal) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
  std::string line;
  bool sawAny = false;
  {
    // A descriptor of -1 is no terminal, so the guard stays inactive for files and pipes.
    EchoOff quiet(terminal ? fd : -1);
    for (int c = std::fgetc(input); c != EOF; c = std::fgetc(input)) {
      sawAny = true;
      if (c == '\n') break;
      // Checked after the newline test, so a line of exactly kMaxPasswordBytes followed by a
      // newline is accepted.
      if (line.size() == kMaxPasswordBytes) return std::nullopt;
      line.push_back(static_cast<char>(c));
    }
  }
  // The user's own newline was not echoed, so one is printed to move the cursor on.
  if (terminal) std::fputs("\n", stderr);
  // An empty line still sets sawAny through its newline and gives an empty password, not none.
  if (!sawAny) return std::nullopt;
  // Drops the carriage return of a CRLF line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace hvxctl
