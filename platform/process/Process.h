#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Every exit of the daemon goes through Process::exit: it runs the pre-exit flushes (pending
// saves that must not be lost), then the exit closes (stores that are whole in their files only
// once closed), stops the engine's threads and ends the process with _exit.
class Process {
 public:
  using Flush = std::function<void()>;
  using ExitHook = std::function<void(int status)>;

  // Ends the process with `status` (-1 reaches the parent as 255: only the low 8 bits travel).
  // On the main queue it runs inline: the flushes in registration order, then the log lines the
  // running turns have deferred (platform/runtime/Turn.h; nothing is deferred after that), then
  // the engine stops and the process ends. Elsewhere it hands the exit to the main queue and
  // blocks the caller, even when the main queue is itself waiting in a synchronous perform; on
  // the test engine the main queue's earlier tasks run first and then the exit, inline. A nested
  // call from inside a flush skips the flushes.
  // With a test hook installed the flushes run, the hook gets `status`, and exit returns: callers
  // return right after calling it. Without one it never returns.
  static void exit(int status);

  // Registers `flush` under `name`, replacing the flush of that name (which keeps its place).
  // Flushes run on the main queue, in registration order. Any thread.
  static void registerPreExitFlush(const std::string& name, Flush flush);
  static void unregisterPreExitFlush(const std::string& name);
  static std::vector<std::string> preExitFlushNames();

  // Registers `close` under `name`, replacing the close of that name (which keeps its place).
  // Exit runs the closes as it runs the flushes, after every flush and the last registered
  // first, so a store is closed after everything that saves into it has flushed. Any thread.
  static void registerExitClose(const std::string& name, Flush close);
  static void unregisterExitClose(const std::string& name);

  // Tests: while set, exit calls `hook` instead of ending the process. An empty hook removes it.
  static void setExitHookForTesting(ExitHook hook);

  // The exit code a parent sees for `status`.
  static int exitCodeFor(int status) { return status & 0xFF; }
};

}  // namespace platform
