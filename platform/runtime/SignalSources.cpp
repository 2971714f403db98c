/*
 * Brings signals to one handler on the main queue by two routes. Blocked signals are read from a
 * signalfd, while SIGPIPE and later SIGINT run a small signal handler that adds one to an eventfd
 * found through a global. Each descriptor has a ReadSource whose callback drains it and then calls
 * the shared handler. Reading the first broken pipe is what arms SIGINT.
 */
#include "platform/runtime/SignalSources.h"

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/SignalMask.h"

namespace platform {
namespace {

// The eventfds the sigaction handler writes to; -1 when none. Lock-free atomics are safe to
// read in signal context.
std::atomic<int> gBrokenPipeFd{-1};
std::atomic<int> gInterruptFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Signal context: only write(2) to the signal's eventfd, keeping errno as it was.
void countSignal(int signal) {
  const int saved = errno;
  const int fd = signal == SIGPIPE ? gBrokenPipeFd.load() : signal == SIGINT ? gInterruptFd.load() : -1;
  if (fd >= 0) {
    const uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the eventfd is
    // already readable, so the main queue is woken anyway.
    ssize_t written = ::write(fd, &one, sizeof one);
    (void)written;
  }
  errno = saved;
}

bool catchSignal(int signal, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR in code
  // that knows nothing of these signals.
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, previous) == 0;
}

}  // namespace

void SignalSources::prepareProcess() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(SIGINT, &defaultAction, nullptr);
  pthread_sigmask(SIG_BLOCK, &signalfdSignals(), nullptr);
}

std::unique_ptr<SignalSources> SignalSources::start(Handler handler) {
  std::unique_ptr<SignalSources> s(new SignalSources());
  s->handler_ = std::move(handler);
  // Blocking here as well keeps the signalfd working when the caller skipped prepareProcess.
  pthread_sigmask(SIG_BLOCK, &signalfdSignals(), nullptr);
  s->signalfd_.reset(::signalfd(-1, &signalfdSignals(), SFD_NONBLOCK | SFD_CLOEXEC));
  s->brokenPipeCounter_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  s->interruptCounter_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->signalfd_ || !s->brokenPipeCounter_ || !s->interruptCounter_) {
    runtimeDiagnostic("signal sources: cannot create descriptors: %s", std::strerror(errno));
    return nullptr;
  }
  // The callbacks keep a raw pointer, which stays valid when the unique_ptr is returned because
  // the object itself does not move.
  SignalSources* self = s.get();
  std::string error;
  s->signalfdSource_ = ReadSource::create(s->signalfd_.get(), Queue::main(), [self] { self->readSignalfd(); },
                                          nullptr, &error);
  // Each source is created only if the one before it succeeded, so a null last source stands for a
  // failure of any of them and `error` holds its reason.
  if (s->signalfdSource_) {
    s->brokenPipeSource_ = ReadSource::create(
        s->brokenPipeCounter_.get(), Queue::main(), [self] { self->readCaught(SIGPIPE, self->brokenPipeCounter_); },
        nullptr, &error);
  }
  if (s->brokenPipeSource_) {
    s->interruptSource_ = ReadSource::create(
        s->interruptCounter_.get(), Queue::main(), [self] { self->readCaught(SIGINT, self->interruptCounter_); },
        nullptr, &error);
  }
  if (!s->interruptSource_) {
    runtimeDiagnostic("signal sources: %s", error.c_str());
    return nullptr;
  }
  // Published before the handler is installed, so the first SIGPIPE already finds its eventfd. If
  // a later step fails, the destructor sets them back to -1.
  gBrokenPipeFd.store(s->brokenPipeCounter_.get());
  gInterruptFd.store(s->interruptCounter_.get());
  if (!catchSignal(SIGPIPE, &s->previousPipe_)) {
    runtimeDiagnostic("signal sources: cannot catch SIGPIPE: %s", std::strerror(errno));
    return nullptr;
  }
  ::sigaction(SIGINT, nullptr, &s->previousInterrupt_);
  // Until this is set the destructor leaves the signal actions alone, as the saved ones may still
  // be blank.
  s->savedActions_ = true;
  return s;
}

SignalSources::~SignalSources() {
  if (savedActions_) {
    ::sigaction(SIGPIPE, &previousPipe_, nullptr);
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
  }
  // Compared first, so that numbers published by another instance are not wiped.
  if (gBrokenPipeFd.load() == brokenPipeCounter_.get()) gBrokenPipeFd.store(-1);
  if (gInterruptFd.load() == interruptCounter_.get()) gInterruptFd.store(-1);
  // The sources go before the descriptors they watch, which are released as members after this
  // body.
  signalfdSource_.reset();
  brokenPipeSource_.reset();
  interruptSource_.reset();
}

void SignalSources::readSignalfd() {
  // One call per distinct signal of what is waiting: a burst (SIGRTMIN+1 queues) is one call.
  std::vector<int> seen;
  signalfd_siginfo infos[16];
  for (;;) {
    ssize_t n = ::read(signalfd_.get(), infos, sizeof infos);
    if (n <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(signalfd_siginfo); ++i) {
      int signal = static_cast<int>(infos[i].ssi_signo);
      bool already = false;
      for (int s : seen) already = already || s == signal;
      if (!already) seen.push_back(signal);
    }
  }
  // The handler runs only after the signalfd is drained. Reading SIGHUP, SIGHUP, SIGTERM gives two
  // calls, SIGHUP then SIGTERM.
  for (int signal : seen) {
    if (handler_) handler_(signal);
  }
}

void SignalSources::readCaught(int signal, const hvx::UniqueFd& counter) {
  uint64_t count = 0;
  // Reading an eventfd returns its total and resets it to zero, so five broken pipes before this
  // read lead to one handler call.
  if (::read(counter.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0) return;
  // Armed before the handler runs, so the handler already sees interruptArmed() as true when
  // arming worked.
  if (signal == SIGPIPE) armInterrupt();
  if (handler_) handler_(signal);
}

void SignalSources::armInterrupt() {
  if (interruptArmed_) return;
  // No previous action is requested, because start() has already saved the one to restore. On
  // failure the flag stays false and the next broken pipe tries again.
  if (!catchSignal(SIGINT, nullptr)) {
    runtimeDiagnostic("signal sources: cannot catch SIGINT: %s", std::strerror(errno));
    return;
  }
  interruptArmed_ = true;
}

}  // namespace platform
