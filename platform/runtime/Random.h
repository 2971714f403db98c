#pragma once

#include <cstdint>

namespace platform {

// The process's source of random draws that need no secrecy (spreading a first timer over 30
// days, retry jitter). Secrets come from the crypto library instead. Seeded from the kernel at
// first use; tests and the radio simulator seed it to get the same draws every run. Any thread.
class Random {
 public:
  // 64 uniformly random bits.
  static uint64_t next();

  // A uniformly random value in [0, bound); 0 when bound is 0.
  static uint64_t below(uint64_t bound);

  // A uniformly random value in [low, high); low when high <= low.
  static int64_t inRange(int64_t low, int64_t high);

  // A uniformly random double in [0, 1).
  static double unit();

  // Restarts the sequence from `value`: the same seed gives the same draws.
  static void seed(uint64_t value);

  // Goes back to a seed from the kernel.
  static void reseedFromEntropy();
};

}  // namespace platform
