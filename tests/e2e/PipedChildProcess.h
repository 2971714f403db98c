#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace hvx::e2e {

// A program whose standard input is a named pipe the test writes lines to, and whose output
// (stdout and stderr) the test reads as ChildProcess does. The pipe is made at `fifo`; a shell
// opens it for the program.
class PipedChildProcess {
 public:
  PipedChildProcess(const std::filesystem::path& fifo, const std::vector<std::string>& arguments)
      : fifo_(fifo), process_({"/bin/sh", "-c", commandLine(fifo, arguments)}, makeFifo(fifo)) {
    if (!process_.started()) return;
    process_.waitUntil([&] {
      writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer_ >= 0;
    });
    if (writer_ >= 0) ::fcntl(writer_, F_SETFL, 0);
  }
  ~PipedChildProcess() { closeInput(); }
  PipedChildProcess(const PipedChildProcess&) = delete;
  PipedChildProcess& operator=(const PipedChildProcess&) = delete;

  bool started() const { return writer_ >= 0; }
  // Writes one line to its input.
  bool writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return writer_ >= 0 && ::write(writer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Waits until a line starting with `prefix` has been printed; that line, or empty.
  std::string waitForLineStartingWith(const std::string& prefix, size_t after = 0) {
    std::string found;
    process_.waitUntil([&] {
      const std::vector<std::string>& lines = process_.lines();
      for (size_t i = after; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
          found = lines[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t linesStartingWith(const std::string& prefix) {
    process_.waitUntil([] { return true; });
    size_t count = 0;
    for (const std::string& line : process_.lines()) count += line.rfind(prefix, 0) == 0;
    return count;
  }
  // Ends its input: its exit code.
  int finish() {
    closeInput();
    return process_.waitForExitCode();
  }
  void closeInput() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  hvx::test::ChildProcess& process() { return process_; }

 private:
  static std::string commandLine(const std::filesystem::path& fifo, const std::vector<std::string>& arguments) {
    std::string command = "exec";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return command + " < '" + fifo.string() + "'";
  }
  // Made before the child starts (the shell opens it for reading).
  static hvx::test::ChildProcess::Options makeFifo(const std::filesystem::path& fifo) {
    ::mkfifo(fifo.c_str(), 0600);
    return hvx::test::ChildProcess::Options{.readErrors = true};
  }

  std::filesystem::path fifo_;
  hvx::test::ChildProcess process_;
  int writer_ = -1;
};

}  // namespace hvx::e2e
