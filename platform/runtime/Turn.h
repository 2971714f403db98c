#pragma once

namespace platform {

// A turn is one task of a queue, or one readiness call, run by an engine thread. Output that a
// thread may defer within its turn (the log's lines to stderr) is written at the end of the
// outermost turn, so that all the lines of one turn cost one write; code outside any turn (a
// program's start-up on the main thread, threads of its own) writes at once.
//
// The deferred output is also written before an engine thread blocks in a synchronous wait,
// before a fatal runtime error aborts, and by Process::exit after the pre-exit flushes, which
// then stops all deferral until the process has ended. A process killed outright (SIGKILL, a
// crash signal) loses what the turns running at that moment had deferred.
class TurnScope {
 public:
  TurnScope();
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;

  // True while this thread is inside a turn and output may be deferred. Any thread.
  static bool deferring();
};

// The one function that writes what was deferred; the log installs it. At the end of a turn it
// is called with `everything` false (write if this thread deferred anything), elsewhere with
// true. Any thread.
using TurnOutputFlush = void (*)(bool everything);
void setTurnOutputFlush(TurnOutputFlush flush);

// Writes what every thread has deferred, now. Any thread.
void flushTurnOutput();

// From now on nothing is deferred (the process is ending), until resumed (a test's exit hook
// returned). Any thread.
void stopDeferringTurnOutput();
void resumeDeferringTurnOutput();

}  // namespace platform
