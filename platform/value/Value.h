#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Uid.h"

namespace hvx {

class ValueDictionary;

// The one value type of the system: what property lists hold, what IPC frames, preferences,
// account records and message dictionaries are made of.
//
// Strings, data, arrays and dictionaries live in shared storage, so copying a Value is cheap
// whatever it holds; the mutable accessors copy the storage first when another Value shares it.
// Values that share storage may be read, changed and destroyed on different threads at once;
// one Value object may be read from several threads, but changing it needs the usual exclusion.
//
// Integers are one kind. A value in 0..2^63-1 reads as both int64_t and uint64_t, a negative
// one only as signed, one above 2^63-1 only as unsigned; integers compare by number.
//
// Destruction, equality and description walk nested values without recursion, so a value
// nested 100,000 deep by code is no danger to the stack.
class Value {
 public:
  // g++ 12 takes a scoped enumerator for a shadow of the namespace's type of the same name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind : uint8_t { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary, Uid };
#pragma GCC diagnostic pop
  using Array = std::vector<Value>;
  using Dictionary = ValueDictionary;
  // Called for each dictionary entry a description prints, at any depth; text it returns is
  // printed in place of the value (used to truncate secrets and handles in logs).
  using Redactor = std::function<std::optional<std::string>(std::string_view key, const Value& value)>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool flag) noexcept : kind_(Kind::Bool) { bits_.flag = flag; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) noexcept : kind_(Kind::Integer) {
    if constexpr (std::is_signed_v<T>) {
      bits_.signedInteger = number;
    } else if (static_cast<uint64_t>(number) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      unsignedOnly_ = true;
      bits_.unsignedInteger = number;
    } else {
      bits_.signedInteger = static_cast<int64_t>(number);
    }
  }
  Value(double number) noexcept : kind_(Kind::Double) { bits_.real = number; }
  Value(const char* text);
  Value(std::string_view text);
  Value(std::string text);
  Value(hvx::Data bytes);
  Value(hvx::Date date) noexcept : kind_(Kind::Date) { bits_.real = date.secondsSince2001; }
  Value(hvx::Uid uid) noexcept : kind_(Kind::Uid) { bits_.unsignedInteger = uid.value; }
  Value(Array items);
  Value(ValueDictionary entries);

  Value(const Value& other) = default;
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  void swap(Value& other) noexcept;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  static const char* kindName(Kind kind);  // "integer", "dictionary", ...

  // Typed reads: absent for a value of another kind (or an integer out of the type's range).
  std::optional<bool> boolValue() const;
  std::optional<int64_t> int64Value() const;
  std::optional<uint64_t> uint64Value() const;
  std::optional<double> doubleValue() const;
  std::optional<hvx::Date> dateValue() const;
  std::optional<hvx::Uid> uidValue() const;
  // Borrowed views of the heavier kinds: null for a value of another kind. Valid while this
  // Value is alive and not changed.
  const std::string* stringValue() const;
  const hvx::Data* dataValue() const;
  const Array* arrayValue() const;
  const ValueDictionary* dictionaryValue() const;
  // Write access to a container, unsharing it first; null for a value of another kind.
  Array* mutableArray();
  ValueDictionary* mutableDictionary();

  // as<T>() reads this value as T: bool, any integer type (range-checked), double, hvx::Date,
  // hvx::Uid, std::string, hvx::Data, Array, ValueDictionary or Value. Absent for another kind.
  template <class T>
  std::optional<T> as() const;

  // Dictionary reads. All give absent (or null) when this is not a dictionary, when the key is
  // missing, and get<T> also when the value there is of another kind; kindAt lets a strict
  // reader tell a missing key from a present value of the wrong kind.
  const Value* find(std::string_view key) const;
  template <class T>
  std::optional<T> get(std::string_view key) const {
    const Value* found = find(key);
    if (!found) return std::nullopt;
    return found->as<T>();
  }
  std::optional<Kind> kindAt(std::string_view key) const;

  // Identity of the shared storage behind a string, data, array or dictionary (null for the
  // other kinds). Codecs write storage that several places share once; tests check sharing.
  const void* storageIdentity() const { return heap_.get(); }

  // Deep equality: integers by number, doubles and dates with NaN equal to NaN, dictionaries
  // ignoring key order, arrays in order.
  bool operator==(const Value& other) const;

  // A one-line text for logs: null, true, 42, 1.5, "text", <0a0b>, 2024-01-02T03:04:05.5Z,
  // uid(3), [a, b], {"key": value}. Data longer than 32 bytes is cut and its length shown.
  std::string description() const;
  std::string description(const Redactor& redactor) const;

 private:
  friend class ValueDictionary;

  void releaseChildren() noexcept;

  Kind kind_ = Kind::Null;
  bool unsignedOnly_ = false;  // an integer above 2^63-1, held in unsignedInteger
  union Bits {
    bool flag;
    int64_t signedInteger;
    uint64_t unsignedInteger;
    double real;  // doubles and dates
  } bits_{.unsignedInteger = 0};
  std::shared_ptr<void> heap_;  // std::string, hvx::Data, Array or ValueDictionary by kind_
};

template <class T>
std::optional<T> Value::as() const {
  if constexpr (std::is_same_v<T, Value>) {
    return *this;
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolValue();
  } else if constexpr (std::is_integral_v<T>) {
    if (kind_ != Kind::Integer) return std::nullopt;
    if (unsignedOnly_) {
      if (!std::in_range<T>(bits_.unsignedInteger)) return std::nullopt;
      return static_cast<T>(bits_.unsignedInteger);
    }
    if (!std::in_range<T>(bits_.signedInteger)) return std::nullopt;
    return static_cast<T>(bits_.signedInteger);
  } else if constexpr (std::is_same_v<T, double>) {
    return doubleValue();
  } else if constexpr (std::is_same_v<T, hvx::Date>) {
    return dateValue();
  } else if constexpr (std::is_same_v<T, hvx::Uid>) {
    return uidValue();
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string* text = stringValue();
    if (!text) return std::nullopt;
    return std::optional<T>(*text);
  } else if constexpr (std::is_same_v<T, hvx::Data>) {
    const hvx::Data* bytes = dataValue();
    if (!bytes) return std::nullopt;
    return std::optional<T>(*bytes);
  } else if constexpr (std::is_same_v<T, Array>) {
    const Array* items = arrayValue();
    if (!items) return std::nullopt;
    return std::optional<T>(*items);
  } else if constexpr (std::is_same_v<T, ValueDictionary>) {
    const T* entries = dictionaryValue();
    if (!entries) return std::nullopt;
    return std::optional<T>(*entries);
  } else {
    static_assert(!sizeof(T*), "Value::as<T> has no reading for this type");
  }
}

}  // namespace hvx

// The dictionary needs Value complete; including it here gives every user of Value both.
#include "platform/value/ValueDictionary.h"
