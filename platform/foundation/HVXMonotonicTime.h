#pragma once

// Seconds on the transport code's one monotonic clock (platform::Clock::monotonicNow: the host's
// monotonic clock in production, the engine's virtual clock on the test engine). Its origin is
// arbitrary, so only differences of two readings mean anything. Never fails, allocates nothing.
// Any thread.
double HVXMonotonicTimeGetSeconds();
