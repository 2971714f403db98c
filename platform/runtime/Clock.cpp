#include "platform/runtime/Clock.h"

#include "platform/runtime/Engine.h"

namespace platform {

double Clock::now() { return Engine::current().wallNow(); }

double Clock::monotonicNow() { return Engine::current().monotonicNow(); }

}  // namespace platform
