#pragma once

#include <functional>
#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "platform/cli/ProgramUsage.h"

// An agent program's entry, as halvixd's: the signals prepared before any thread, "--root DIR"
// (else as halvixd finds its root), "--help" and "--version" from the program's manual page, the
// platform's factories and logging settings, the signals read on the main queue, the agent made
// by `makeAgent` (none: the program ends with 0), then the main run loop. Signals on the main
// queue: quit, terminate and hang-up shut the agent down (exit 0); user signal 1 logs the state
// (nothing); user signal 2 reloads the logging settings; broken pipe arms the interrupt, which
// from then on is only logged ("Unhandled signal: 2"). An exception out of the run loop is
// logged with the profile's warning and ends the process with 70. Every exit goes through
// platform::Process::exit.
int HVXAgentMain(int argc, char** argv, const HVXAgentProfile& profile, const platform::ProgramUsage& usage,
                 const std::function<std::shared_ptr<HVXAgentDaemon>()>& makeAgent);

// The action for one signal, on the main queue (the entry's handler).
void HVXAgentHandleSignal(HVXAgentDaemon* agent, int signal);

// The exit status of an exception out of the run loop (EX_SOFTWARE).
inline constexpr int kHVXAgentExceptionExitStatus = 70;
