#pragma once

// The daemon's signals, each turned into work on the main queue:
//   quit, terminate, hang-up   shut the daemon down (exit status 0)
//   SIGRTMIN+1                 state dump (Linux has no status-information signal)
//   user signal 1              clear the ID caches, then clean the outgoing store on the sync queue
//   user signal 2              reload the logging settings
//   broken pipe                from now on an interrupt is caught and only logged
// platform::SignalSources::prepareProcess() must have run first, before any thread started.

// Starts delivery of the signals to HVXDaemonHandleSignal; later calls do nothing. Main thread.
void HVXDaemonSetUpSignalSources();

// The action for one signal. Main queue.
void HVXDaemonHandleSignal(int signal);
