#pragma once

#include <signal.h>

#include <functional>
#include <memory>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

// Turns the daemon's signals into main-queue work; no daemon code runs in signal context.
//
// - Quit, terminate, hang-up, the state-dump signal (SIGRTMIN+1) and the two user signals are
//   blocked in every thread and read from a signalfd on the main queue.
// - Broken pipe gets a sigaction handler that only writes to an eventfd read on the main queue,
//   so a write to a closed pipe never ends the process.
// - Interrupt keeps its default action (it ends the process) until the first broken pipe has
//   been read on the main queue; from then on it is caught like broken pipe.
// No handled signal is ever given the ignore disposition: an ignored signal would never reach its handler.
class SignalSources {
 public:
  using Handler = std::function<void(int signal)>;

  // Call first thing in main(), before any thread starts: resets SIGINT to its default action (a
  // background shell starts daemons with it ignored) and blocks the signalfd signals in the
  // calling thread, which every later thread inherits.
  static void prepareProcess();

  // Starts delivery: `handler` runs on the main queue once per signal read (a burst of the same
  // signal read together gives one call). Returns null when the kernel refuses a descriptor.
  // The daemon calls it once and keeps the result for the life of the process; a test may
  // destroy it, which puts back the actions that were there before.
  static std::unique_ptr<SignalSources> start(Handler handler);

  ~SignalSources();
  SignalSources(const SignalSources&) = delete;
  SignalSources& operator=(const SignalSources&) = delete;

  // True once a broken pipe has been read and the interrupt signal is caught.
  bool interruptArmed() const { return interruptArmed_; }

 private:
  SignalSources() = default;
  void readSignalfd();
  void readCaught(int signal, const hvx::UniqueFd& counter);
  void armInterrupt();

  Handler handler_;
  hvx::UniqueFd signalfd_;
  hvx::UniqueFd brokenPipeCounter_;
  hvx::UniqueFd interruptCounter_;
  std::unique_ptr<ReadSource> signalfdSource_;
  std::unique_ptr<ReadSource> brokenPipeSource_;
  std::unique_ptr<ReadSource> interruptSource_;
  bool interruptArmed_ = false;
  bool savedActions_ = false;
  struct sigaction previousPipe_ {};
  struct sigaction previousInterrupt_ {};
};

}  // namespace platform
