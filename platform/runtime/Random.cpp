/*
 * Draws come from one mutex-guarded 64-bit Mersenne Twister shared by all threads. Bounded, ranged
 * and floating-point draws all reduce to its raw output, so reseeding restarts them all.
 */
#include "platform/runtime/Random.h"

#include <mutex>
#include <random>

namespace platform {
namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine{std::random_device{}()};
};

Generator& generator() {
  // Never deleted, so draws made during static destruction still work.
  static Generator* g = new Generator();
  return *g;
}

// The caller holds g.mutex, which is not recursive: below() would deadlock calling next() here.
uint64_t nextLocked(Generator& g) { return g.engine(); }

}  // namespace

uint64_t Random::next() {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  return nextLocked(g);
}

uint64_t Random::below(uint64_t bound) {
  if (bound == 0) return 0;
  // Rejects the top partial range so every value is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  for (;;) {
    uint64_t v = nextLocked(g);
    // For bound 6, 2^64 % 6 is 4, so the top 4 values are redrawn.
    if (v <= limit) return v % bound;
  }
}

int64_t Random::inRange(int64_t low, int64_t high) {
  if (high <= low) return low;
  // Unsigned subtraction cannot overflow: -3 to 2 gives span 5, results -3 to 1.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + below(span));
}

// Keeps 53 bits, which a double holds exactly, so rounding never yields 1.0.
double Random::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

void Random::seed(uint64_t value) {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.engine.seed(value);
}

void Random::reseedFromEntropy() {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.engine.seed(std::random_device{}());
}

}  // namespace platform
