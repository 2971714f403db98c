/*
 * Counts nested turns per thread and calls the installed flush function when the outermost one
 * ends, or on demand; a process-wide switch turns deferral off.
 */
#include "platform/runtime/Turn.h"

#include <atomic>

namespace platform {
namespace {

thread_local int tTurnDepth = 0;
std::atomic<TurnOutputFlush> gFlush{nullptr};
std::atomic<bool> gDeferralStopped{false};

}  // namespace

TurnScope::TurnScope() { ++tTurnDepth; }

TurnScope::~TurnScope() {
  // With one turn nested in another the depth goes 1, 2, 1, 0, and just the step to 0 flushes.
  if (--tTurnDepth != 0) return;
  if (TurnOutputFlush flush = gFlush.load(std::memory_order_acquire)) flush(false);
}

bool TurnScope::deferring() { return tTurnDepth > 0 && !gDeferralStopped.load(std::memory_order_relaxed); }

void setTurnOutputFlush(TurnOutputFlush flush) { gFlush.store(flush); }

void flushTurnOutput() {
  if (TurnOutputFlush flush = gFlush.load(std::memory_order_acquire)) flush(true);
}

void stopDeferringTurnOutput() { gDeferralStopped.store(true); }

void resumeDeferringTurnOutput() { gDeferralStopped.store(false); }

}  // namespace platform
