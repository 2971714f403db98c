#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace hvx::test {

// A field of a table-driven case that is made only when its case runs. Every process of a test
// program evaluates the parameter lists of all the program's suites before it runs its one case,
// so an input that is large to make (nested 100,000 deep, megabytes of text) is made by the case
// that reads it: `later([] { return nested(100000); })`. A plain value converts as it is.
template <typename T>
class MadeWhenRun {
 public:
  struct ByCalling {};

  MadeWhenRun(T value) : make_([value = std::move(value)] { return value; }) {}  // NOLINT(google-explicit-constructor)
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, MadeWhenRun>>>
  MadeWhenRun(U&& value) : MadeWhenRun(T(std::forward<U>(value))) {}  // NOLINT(google-explicit-constructor)
  template <typename Make>
  MadeWhenRun(ByCalling, Make make) : make_(std::move(make)) {}

  T operator()() const { return make_(); }

 private:
  std::function<T()> make_;
};

template <typename Make>
MadeWhenRun<std::invoke_result_t<Make>> later(Make make) {
  using Made = MadeWhenRun<std::invoke_result_t<Make>>;
  return Made(typename Made::ByCalling{}, std::move(make));
}

}  // namespace hvx::test
