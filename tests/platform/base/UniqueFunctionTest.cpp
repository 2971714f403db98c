/*
 * Checks that UniqueFunction owns its callable: move-only captures work, moving empties the
 * source, each capture is destroyed once, and null targets count as empty. Tracked supplies the
 * live count behind the destruction checks.
 */
#include "platform/base/UniqueFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

using hvx::UniqueFunction;

namespace {

// Counts live copies so that a leak or a double destruction shows.
struct Tracked {
  explicit Tracked(int* counter) : live(counter) { ++*live; }
  // A moved-from object still runs its destructor, so the move has to count itself too or the
  // total would fall below zero.
  Tracked(Tracked&& o) noexcept : live(o.live) { ++*live; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --*live; }
  int* live;
};

TEST(UniqueFunction, HoldsMoveOnlyCaptures) {
  auto value = std::make_unique<int>(41);
  UniqueFunction<int(int)> f = [v = std::move(value)](int add) { return *v + add; };
  EXPECT_EQ(f(1), 42);
  UniqueFunction<int(int)> moved = std::move(f);
  EXPECT_FALSE(f);
  EXPECT_EQ(moved(2), 43);
}

TEST(UniqueFunction, DestroysSmallAndLargeCallablesExactlyOnce) {
  int live = 0;
  {
    UniqueFunction<void()> small = [t = Tracked(&live)] {};
    // The padding makes this capture over 200 bytes, against a single pointer in the small one.
    std::array<char, 200> padding{};
    UniqueFunction<void()> large = [t = Tracked(&live), padding] { (void)padding; };
    EXPECT_EQ(live, 2);
    UniqueFunction<void()> a = std::move(small);
    UniqueFunction<void()> b = std::move(large);
    // Still 2, so the moves left no extra capture alive in the sources.
    EXPECT_EQ(live, 2);
    a = std::move(b);  // the small one is destroyed, the large one moves over
    EXPECT_EQ(live, 1);
    a = nullptr;
    EXPECT_EQ(live, 0);
  }
  EXPECT_EQ(live, 0);
}

TEST(UniqueFunction, NullTargetsMakeAnEmptyFunction) {
  void (*nothing)() = nullptr;
  std::function<void()> empty;
  // A null function pointer must become an empty function, not a callable that wraps null.
  EXPECT_FALSE(UniqueFunction<void()>(nothing));
  EXPECT_FALSE(UniqueFunction<void()>(empty));
  EXPECT_FALSE(UniqueFunction<void()>(nullptr));
  EXPECT_THROW(UniqueFunction<void()>()(), std::bad_function_call);
}

TEST(UniqueFunction, PassesArgumentsThrough) {
  UniqueFunction<std::string(std::string&&, const std::string&)> join = [](std::string&& a, const std::string& b) {
    return std::move(a) + b;
  };
  EXPECT_EQ(join("ab", "cd"), "abcd");
}

}  // namespace
