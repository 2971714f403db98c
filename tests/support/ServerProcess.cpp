/*
 * Runs one child process at a time and keeps its output readable after it ends: kill9() and
 * terminate() reap it, store its lines, and only then drop the object that running() tests.
 */
#include "tests/support/ServerProcess.h"

#include <fstream>

namespace hvx::test {

ServerProcess::~ServerProcess() {
  if (process_) kill9();
}

bool ServerProcess::launch(const std::vector<std::string>& arguments, const std::filesystem::path& logFile,
                           const std::function<bool(const std::vector<std::string>& lines)>& ready) {
  if (process_) return false;
  logFile_ = logFile;
  const std::string log = logFile_.string();
  process_ = std::make_unique<ChildProcess>(arguments, ChildProcess::Options{.errorsTo = log.c_str()});
  if (!process_->started()) return false;
  // A false here leaves process_ set, so output() still works and launch() refuses until kill9()
  // or terminate().
  return process_->waitUntil([&] { return ready(process_->lines()); });
}

void ServerProcess::kill9() {
  if (!process_) return;
  process_->deliver(SIGKILL);
  process_->waitForExit();
  // Read after the exit, so the last log lines are included, and before the reset, since
  // currentOutput() dereferences process_.
  lastOutput_ = currentOutput();
  process_.reset();
}

int ServerProcess::terminate() {
  if (!process_) return -1;
  process_->deliver(SIGTERM);
  const int code = process_->waitForExitCode();
  lastOutput_ = currentOutput();
  process_.reset();
  return code;
}

std::vector<std::string> ServerProcess::output() const { return process_ ? currentOutput() : lastOutput_; }

std::vector<std::string> ServerProcess::currentOutput() const {
  std::vector<std::string> lines = process_->lines();
  std::ifstream log(logFile_);
  for (std::string line; std::getline(log, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace hvx::test
