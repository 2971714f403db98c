/*
 * Turns a C++ value into a tagged log argument by choosing a conversion at compile time. from()
 * tests the type in a fixed order, unwrapping enums, optionals, reference wrappers and smart
 * pointers by calling itself; ranges go to fromRange, which calls from() for each element and
 * joins the descriptions into owned text. Strings and objects are held by reference instead, so an
 * argument must not outlive the value it was made from.
 */
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log/SensitiveString.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx {

// A type whose objects print under %@ through their description().
template <typename T>
concept Describable = requires(const T& value) {
  { value.description() } -> std::convertible_to<std::string>;
};

namespace logargument_detail {

// These traits match the exact template only; a class derived from std::shared_ptr, for example,
// is not recognised.
template <typename T> struct IsSmartPointer : std::false_type {};
template <typename T> struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D> struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T> struct IsReferenceWrapper : std::false_type {};
template <typename T> struct IsReferenceWrapper<std::reference_wrapper<T>> : std::true_type {};

// An array stays an array here because from() takes its argument by reference, which keeps the
// extent needed to bound the text.
template <typename T>
concept CharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <typename T>
concept CharPointer = std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <typename T>
concept ByteRange = std::ranges::input_range<const T> &&
    (std::is_same_v<std::ranges::range_value_t<const T>, uint8_t> ||
     std::is_same_v<std::ranges::range_value_t<const T>, std::byte>);

// Both member types are needed: a std::set has key_type but no mapped_type and so prints as a
// list.
template <typename T>
concept MapRange = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

// Depends on T so that the static_assert using it fires only when from() is instantiated with a
// type that no branch accepts.
template <typename T>
inline constexpr bool kUnsupported = false;

}  // namespace logargument_detail

// One argument of a printf-style log text, converted by its C++ type so that the formatter
// can print it under any conversion without guessing: a number keeps its signedness and
// width, a string is a view of the caller's text, an object keeps a pointer and its
// description function (called only when the text is formatted under %@).
class LogArgument {
 public:
  enum class Kind : uint8_t { Null, Bool, Signed, Unsigned, Double, Character, Text, Pointer, Object };
  using DescribeFunction = std::string (*)(const void* object);

  static LogArgument null() { return LogArgument(Kind::Null); }
  static LogArgument boolean(bool value);
  static LogArgument signedInteger(int64_t value, unsigned bits);
  static LogArgument unsignedInteger(uint64_t value, unsigned bits);
  static LogArgument floating(double value);
  static LogArgument character(char value);
  static LogArgument textView(std::string_view text);  // the caller keeps the text alive
  static LogArgument ownedText(std::string text);
  static LogArgument pointer(const void* address);
  static LogArgument object(const void* address, DescribeFunction describe);

  // Converts any loggable value; a type that cannot be logged fails to compile.
  template <typename T>
  static LogArgument from(const T& value);

  // The accessors do not check the kind; the caller looks at kind() first and reads only what
  // belongs to it.
  Kind kind() const { return kind_; }
  bool boolValue() const { return integer_ != 0; }
  int64_t signedValue() const { return static_cast<int64_t>(integer_); }
  uint64_t unsignedValue() const { return integer_; }
  unsigned bits() const { return bits_; }
  double doubleValue() const { return double_; }
  const void* address() const { return address_; }
  // The view of owned text is made on each call, not stored, so a copied or moved argument refers
  // to its own string and not to the source's.
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }

  // The %@ form: text as it is, numbers in decimal (doubles in their shortest exact form),
  // YES or NO, "(null)", a pointer as 0x..., an object's description.
  std::string description() const;
  // Appending to the caller's string lets nested collections build their text in a single buffer.
  void appendDescription(std::string& out) const;

 private:
  explicit LogArgument(Kind kind) : kind_(kind) {}

  template <typename R>
  static LogArgument fromRange(const R& range);

  Kind kind_;
  bool owns_ = false;
  // The width in bits of the original integer type; 8 for bool and char.
  uint8_t bits_ = 64;
  // Shared by Bool, Signed, Unsigned and Character. A signed value is kept as its two's-complement
  // pattern and cast back on reading.
  uint64_t integer_ = 0;
  double double_ = 0;
  // Not owned. For an Object it is passed to describe_, which knows the real type behind it.
  const void* address_ = nullptr;
  DescribeFunction describe_ = nullptr;
  std::string_view view_;
  std::string owned_;
};

// The text is made at once, so the result does not depend on the range afterwards. A vector of 1
// and 2 gives "(1, 2)", a map from "a" to 1 gives "{a = 1}", and an empty one gives "()" or "{}".
template <typename R>
LogArgument LogArgument::fromRange(const R& range) {
  namespace detail = logargument_detail;
  // Tested first, so that a vector of uint8_t gets the truncated byte form and not a list of
  // numbers.
  if constexpr (detail::ByteRange<R>) {
    std::vector<uint8_t> bytes;
    for (const auto& b : range) bytes.push_back(static_cast<uint8_t>(b));
    return ownedText(truncatedLoggingStringForBytes(bytes));
  } else if constexpr (detail::MapRange<R>) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, mapped] : range) {
      if (!first) out += ", ";
      first = false;
      // The temporary argument may view the key, but it is used up within this statement, while
      // the element is still there.
      from(key).appendDescription(out);
      out += " = ";
      from(mapped).appendDescription(out);
    }
    out += "}";
    return ownedText(std::move(out));
  } else {
    std::string out = "(";
    bool first = true;
    for (const auto& element : range) {
      if (!first) out += ", ";
      first = false;
      from(element).appendDescription(out);
    }
    out += ")";
    return ownedText(std::move(out));
  }
}

template <typename T>
LogArgument LogArgument::from(const T& value) {
  namespace detail = logargument_detail;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return null();
  } else if constexpr (std::is_same_v<T, SensitiveString>) {
    // Comes before the general text and description branches, so the type's own description() is
    // used whatever else it converts to.
    return ownedText(value.description());
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool and char are integral types too, so they have to be caught before the integer branches.
    // signed char and unsigned char are distinct types and print as numbers.
    return boolean(value);
  } else if constexpr (std::is_same_v<T, char>) {
    return character(value);
  } else if constexpr (std::is_enum_v<T>) {
    // Goes round again with the underlying type: an enum over uint8_t with value 2 becomes an
    // unsigned 8-bit 2.
    return from(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return signedInteger(static_cast<int64_t>(value), sizeof(T) * 8);
  } else if constexpr (std::is_integral_v<T>) {
    return unsignedInteger(static_cast<uint64_t>(value), sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return floating(static_cast<double>(value));
  } else if constexpr (detail::CharArray<T>) {
    // Stops at the first zero byte or at the array's end: a char[8] holding "abc" gives 3
    // characters, and a full array without a terminator gives 8.
    return textView(std::string_view(value, ::strnlen(value, std::extent_v<T>)));
  } else if constexpr (detail::CharPointer<T>) {
    // A string_view cannot be built from a null pointer, so null is turned away first.
    if (!value) return null();
    return textView(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return textView(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // A path is also a range whose elements are paths, so it must not reach the range branch,
    // which would recurse without end. string() returns a temporary, hence the owned copy.
    return ownedText(value.string());
  } else if constexpr (Describable<T>) {
    // The lambda captures nothing and so converts to a plain function pointer; the type T is fixed
    // inside it, which makes the cast back from void valid.
    return object(&value, [](const void* p) { return std::string(static_cast<const T*>(p)->description()); });
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return object(&value, [](const void* p) { return std::string(static_cast<const T*>(p)->what()); });
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return null();
    return from(*value);
  } else if constexpr (detail::IsReferenceWrapper<T>::value) {
    return from(value.get());
  } else if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (!value) return null();
    // A raw pointer is followed only when its target can describe itself or is an exception; an
    // int* prints as an address.
    if constexpr (Describable<Pointee> || std::is_base_of_v<std::exception, Pointee>) {
      return from(*value);
    } else {
      return pointer(static_cast<const void*>(value));
    }
  } else if constexpr (detail::IsSmartPointer<T>::value) {
    if (!value) return null();
    // A shared_ptr<void> cannot be dereferenced, so only its address is left to show. Other smart
    // pointers print what they hold: a shared_ptr<int> to 5 prints 5.
    if constexpr (std::is_void_v<typename T::element_type>) {
      return pointer(value.get());
    } else {
      return from(*value);
    }
  } else if constexpr (std::ranges::input_range<const T>) {
    // Comes last because strings and paths are ranges as well and have been handled above.
    return fromRange(value);
  } else {
    static_assert(detail::kUnsupported<T>, "this type cannot be logged: give it a description()");
  }
}

}  // namespace hvx
