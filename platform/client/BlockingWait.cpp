/*
 * Waits for a condition in one of two ways: the test engine's own thread keeps the engine running,
 * since the work that makes the condition true may need it, and other threads sleep on the signal.
 * Both test the condition under the mutex, so it must not lock that mutex itself.
 */
#include "platform/client/BlockingWait.h"

#include <chrono>

#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"

namespace hvx::client {

bool waitBounded(std::mutex& mutex, std::condition_variable& signal, const std::function<bool()>& done,
                 double timeoutSeconds) {
  auto* testEngine = dynamic_cast<platform::TestEngine*>(platform::Engine::installedOrNull());
  if (testEngine && platform::Queue::isMainThread()) {
    return testEngine->runUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return done();
        },
        timeoutSeconds);
  }
  std::unique_lock<std::mutex> lock(mutex);
  return signal.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), done);
}

}  // namespace hvx::client
