// A small program on the runtime for the signal and exit test: prints "ready" once its signal
// sources run, then acts on signals as the test drives it.
//   SIGTERM  exit 0            SIGHUP  exit -1
//   SIGUSR1  write to a closed pipe on a worker queue (a real broken pipe off the main thread)
//   SIGUSR2  exit 3 from the worker queue
// Every signal it handles prints "signal N" first.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/SignalSources.h"

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void writeToClosedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::close(fds[0]);
  ssize_t n = ::write(fds[1], "x", 1);
  ::close(fds[1]);
  say(n < 0 ? "wrote to a closed pipe" : "pipe unexpectedly accepted data");
}

}  // namespace

int main() {
  platform::SignalSources::prepareProcess();
  platform::Process::registerPreExitFlush("accounts", [] { say("flush accounts"); });
  platform::Process::registerPreExitFlush("keychain", [] { say("flush keychain"); });
  platform::Queue worker = platform::Queue::serial("com.example.worker");
  auto sources = platform::SignalSources::start([worker](int signal) {
    std::printf("signal %d\n", signal);
    std::fflush(stdout);
    if (signal == SIGTERM) {
      platform::Process::exit(0);
    } else if (signal == SIGHUP) {
      platform::Process::exit(-1);
    } else if (signal == SIGUSR1) {
      worker.async(writeToClosedPipe);
    } else if (signal == SIGUSR2) {
      worker.async([] { platform::Process::exit(3); });
    }
  });
  if (!sources) return 2;
  say("ready");
  platform::runMainLoop();
  return 1;
}
