#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace hvx::test {

// Runs `body` in a forked child that is SIGKILLed as soon as `body` returns (the body may have
// it killed sooner, or _exit with a status of its own). Waits for the child's end through a
// pipe that only the child holds open, at most 200 polls of 100 ms. Returns the wait status, or
// -1 when the child did not end. For a process whose work must survive being killed.
inline int runInChildThenKill(const std::function<void()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    body();
    ::kill(::getpid(), SIGKILL);
    ::_exit(99);
  }
  ::close(fds[1]);
  bool ended = false;
  for (int polls = 0; polls < 200 && !ended; ++polls) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte;
    ended = ::read(fds[0], &byte, 1) <= 0;
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return ended ? status : -1;
}

inline bool killedBySigkill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

}  // namespace hvx::test
