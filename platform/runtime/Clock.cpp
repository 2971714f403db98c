/*
 * Reads time from the current engine's clocks; nowForLog() alone can fall back to the host's
 * calendar.
 */
#include "platform/runtime/Clock.h"

#include <chrono>

#include "platform/runtime/Engine.h"

namespace platform {

double Clock::now() { return Engine::current().wallNow(); }

double Clock::nowForLog() {
  if (const Engine* engine = Engine::installedOrNull()) return engine->wallNow();
  // A Unix time of 978307200 becomes date 0.
  return dateFromUnixTime(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

double Clock::monotonicNow() { return Engine::current().monotonicNow(); }

}  // namespace platform
