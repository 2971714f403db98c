#include "tests/support/ServerProcess.h"

namespace hvx::test {

ServerProcess::~ServerProcess() {
  if (process_) kill9();
}

bool ServerProcess::launch(const std::vector<std::string>& arguments,
                           const std::function<bool(const std::vector<std::string>& lines)>& ready) {
  if (process_) return false;
  process_ = std::make_unique<ChildProcess>(arguments, ChildProcess::Options{.readErrors = true});
  if (!process_->started()) return false;
  return process_->waitUntil([&] { return ready(process_->lines()); });
}

void ServerProcess::kill9() {
  if (!process_) return;
  process_->deliver(SIGKILL);
  process_->waitForExit();
  lastOutput_ = process_->lines();
  process_.reset();
}

int ServerProcess::terminate() {
  if (!process_) return -1;
  process_->deliver(SIGTERM);
  const int code = process_->waitForExitCode();
  lastOutput_ = process_->lines();
  process_.reset();
  return code;
}

const std::vector<std::string>& ServerProcess::output() const { return process_ ? process_->lines() : lastOutput_; }

}  // namespace hvx::test
