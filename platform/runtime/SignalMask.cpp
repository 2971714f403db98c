/*
 * Names the state-dump signal and builds, once on first use, the signal set that later calls
 * share.
 */
#include "platform/runtime/SignalMask.h"

#include <initializer_list>

namespace platform {

int stateDumpSignal() { return SIGRTMIN + 1; }

const sigset_t& signalfdSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal : {SIGQUIT, SIGTERM, SIGHUP, stateDumpSignal(), SIGUSR1, SIGUSR2}) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

}  // namespace platform
