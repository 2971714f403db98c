/*
 * Ends the process in a fixed order on the engine's main thread. Process::exit brings the call
 * there; exitOnMain runs the registered steps, writes out the deferred log lines, and then either
 * calls the test hook or stops the engine and leaves through _exit. The steps and the hook sit in
 * one registry under a mutex, which is released before they are called.
 */
#include "platform/process/Process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/runtime/Engine.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/Turn.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, Process::Flush>> flushes;
  std::vector<std::pair<std::string, Process::Flush>> closes;
  Process::ExitHook hook;
};

Registry& registry() {
  static Registry* r = new Registry();  // used while the process ends: never destroyed
  return *r;
}

std::atomic<bool> gExiting{false};

void runFlushes() {
  // Works on a copy, so the steps run without the mutex and may themselves register, unregister or
  // call Process::exit without deadlock; such changes do not alter the run in progress. Flushes A,
  // B and closes X, Y run as A, B, Y, X.
  std::vector<std::pair<std::string, Process::Flush>> flushes;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    flushes = registry().flushes;
    // The closes after every flush, the last registered first.
    flushes.insert(flushes.end(), registry().closes.rbegin(), registry().closes.rend());
  }
  for (auto& [name, flush] : flushes) {
    // One flush that fails must not cost the others their chance to save.
    try {
      if (flush) flush();
    } catch (const std::exception& e) {
      runtimeDiagnostic("pre-exit flush %s failed: %s", name.c_str(), e.what());
    } catch (...) {
      runtimeDiagnostic("pre-exit flush %s failed", name.c_str());
    }
  }
}

// The last flush: every log line deferred so far, and from now on each line is written at once.
void writeDeferredOutput() {
  // Deferring stops before the flush; in the other order a line deferred between the two calls
  // would be left behind.
  stopDeferringTurnOutput();
  flushTurnOutput();
}

void exitOnMain(int status) {
  // exchange answers the earlier value: the first exit sees false and runs the steps, while an
  // exit called from a step sees true and skips them, so the steps cannot start themselves again.
  const bool nested = gExiting.exchange(true);
  if (!nested) runFlushes();
  writeDeferredOutput();
  Process::ExitHook hook;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    hook = registry().hook;
  }
  if (hook) {
    // Only the outer call restores the state, so that a later exit runs the steps again; a nested
    // one leaves this to the outer call, which is still running.
    if (!nested) {
      gExiting.store(false);
      resumeDeferringTurnOutput();
    }
    hook(status);
    return;
  }
  // _exit does not flush stdio buffers, so buffered output has to be written here.
  std::fflush(nullptr);
  Engine::current().stopForExit();
  ::_exit(Process::exitCodeFor(status));
}

}  // namespace

void Process::exit(int status) {
  Engine& engine = Engine::current();
  if (engine.isMainThread()) {
    exitOnMain(status);
    return;
  }
  engine.runOnMainAndWait([status] { exitOnMain(status); });
}

namespace {

void registerIn(std::vector<std::pair<std::string, Process::Flush>>& steps, const std::string& name,
                Process::Flush step) {
  for (auto& entry : steps) {
    if (entry.first == name) {
      entry.second = std::move(step);
      return;
    }
  }
  steps.emplace_back(name, std::move(step));
}

// An unknown name changes nothing. A name removed and registered again goes to the end of its
// list, not back to its old place.
void unregisterIn(std::vector<std::pair<std::string, Process::Flush>>& steps, const std::string& name) {
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    if (it->first == name) {
      steps.erase(it);
      return;
    }
  }
}

}  // namespace

void Process::registerPreExitFlush(const std::string& name, Flush flush) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registerIn(registry().flushes, name, std::move(flush));
}

void Process::unregisterPreExitFlush(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  unregisterIn(registry().flushes, name);
}

void Process::registerExitClose(const std::string& name, Flush close) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registerIn(registry().closes, name, std::move(close));
}

void Process::unregisterExitClose(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  unregisterIn(registry().closes, name);
}

std::vector<std::string> Process::preExitFlushNames() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry().flushes) names.push_back(entry.first);
  return names;
}

void Process::setExitHookForTesting(ExitHook hook) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().hook = std::move(hook);
}

}  // namespace platform
