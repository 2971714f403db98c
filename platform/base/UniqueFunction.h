/*
 * Type-erases a callable behind a raw buffer and a pointer to a static table of three functions:
 * invoke, move and destroy. The templated constructor picks the table for the callable's type, and
 * from then on that table alone knows what the buffer holds, the object itself or a pointer to it.
 * A null table pointer means empty, so calls, moves and destruction all look at it before touching
 * the buffer.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace hvx {

// A move-only callable wrapper: like std::function, but it can hold callables that capture
// move-only things (descriptors, promises, other UniqueFunctions). libstdc++ 12 has no
// std::move_only_function. Small callables live in place; larger ones on the heap.
template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}  // NOLINT: implicit like std::function

  // Leaving out UniqueFunction itself keeps this template from winning over the deleted copy
  // constructor for a non-const lvalue, which would wrap the wrapper instead of failing to
  // compile.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  UniqueFunction(F&& f) {  // NOLINT: implicit like std::function
    // A null function pointer, null member pointer or empty std::function leaves the wrapper
    // empty, so operator bool reports false.
    if (isNull(f)) return;
    if constexpr (fitsInPlace<D>()) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
      ops_ = &inPlaceOps<D>;
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(f));
      ops_ = &heapOps<D>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { takeFrom(other); }

  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }

  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calls the held callable. Calling an empty UniqueFunction throws std::bad_function_call,
  // as std::function does.
  R operator()(Args... args) const {
    if (!ops_) throw std::bad_function_call();
    return ops_->invoke(const_cast<Storage*>(&storage_), std::forward<Args>(args)...);
  }

 private:
  struct Storage {
    alignas(std::max_align_t) unsigned char bytes[4 * sizeof(void*)];
  };

  struct Ops {
    R (*invoke)(Storage*, Args&&...);
    void (*moveTo)(Storage* from, Storage* to) noexcept;
    void (*destroy)(Storage*) noexcept;
  };

  // With 8-byte pointers the buffer is 32 bytes: a lambda capturing four pointers fits, one
  // capturing five (40 bytes) goes to the heap. A move that may throw also forces the heap,
  // because moveTo is noexcept.
  template <class D>
  static constexpr bool fitsInPlace() {
    return sizeof(D) <= sizeof(Storage) && alignof(D) <= alignof(Storage) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class T>
  struct IsStdFunction : std::false_type {};
  template <class S>
  struct IsStdFunction<std::function<S>> : std::true_type {};

  template <class F>
  static bool isNull(const F& f) {
    using D = std::decay_t<F>;
    if constexpr (std::is_function_v<F>) {
      return false;  // a function itself (not a pointer) is never null
    } else if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || IsStdFunction<D>::value) {
      return !f;
    } else {
      return false;
    }
  }

  template <class D>
  static constexpr Ops inPlaceOps = {
      [](Storage* s, Args&&... args) -> R {
        return std::invoke(*std::launder(reinterpret_cast<D*>(s)), std::forward<Args>(args)...);
      },
      [](Storage* from, Storage* to) noexcept {
        D* source = std::launder(reinterpret_cast<D*>(from));
        ::new (static_cast<void*>(to)) D(std::move(*source));
        source->~D();
      },
      [](Storage* s) noexcept { std::launder(reinterpret_cast<D*>(s))->~D(); },
  };

  // The buffer holds just an owning pointer here, so a move copies that pointer and the callable
  // keeps its address.
  template <class D>
  static constexpr Ops heapOps = {
      [](Storage* s, Args&&... args) -> R {
        return std::invoke(**reinterpret_cast<D**>(s), std::forward<Args>(args)...);
      },
      [](Storage* from, Storage* to) noexcept { *reinterpret_cast<D**>(to) = *reinterpret_cast<D**>(from); },
      [](Storage* s) noexcept { delete *reinterpret_cast<D**>(s); },
  };

  // Expects this wrapper to be empty, since the buffer is overwritten without a destroy. Clearing
  // the source's table afterwards stops its destructor from destroying or deleting the callable a
  // second time.
  void takeFrom(UniqueFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->moveTo(&other.storage_, &storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }

  void reset() noexcept {
    if (!ops_) return;
    const Ops* ops = ops_;
    // Cleared before the destroy, so a callable whose destructor reaches back to this wrapper
    // finds it empty and a nested reset does nothing.
    ops_ = nullptr;
    ops->destroy(&storage_);
  }

  Storage storage_;
  const Ops* ops_ = nullptr;
};

}  // namespace hvx
