#pragma once

#include <signal.h>

namespace platform {

// The signals read through the signalfd on the main queue: quit, terminate, hang-up, the
// state-dump signal (SIGRTMIN+1) and the two user signals. They are blocked in every thread.
const sigset_t& signalfdSignals();

// The state-dump signal.
int stateDumpSignal();

}  // namespace platform
