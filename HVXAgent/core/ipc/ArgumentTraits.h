#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/ArgumentKind.h"
#include "platform/base/UniqueFd.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

namespace hvx {

// The C++ form of each argument kind, and the conversions between it and the value that
// travels. For each kind K, ArgumentTraits<K> gives:
//   Held        what a handler receives (absent is std::nullopt for the kinds that may be null)
//   Parameter   how it is passed to a generated method
//   take(value, descriptors)     the Held form of an argument the checker accepted; an IPC
//                                object takes its descriptor out of `descriptors`
//   toValue(held, descriptors)   the travelling form; an IPC object appends its descriptor to
//                                `descriptors` and travels as that index
// Every function runs on any thread.
template <ArgumentKind K>
struct ArgumentTraits;

template <class T>
struct OptionalArgumentTraits {
  using Held = std::optional<T>;
  using Parameter = const Held&;
  static Held take(const Value& value, std::vector<UniqueFd>&) { return value.as<T>(); }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) { return held ? Value(*held) : Value(); }
};

template <>
struct ArgumentTraits<ArgumentKind::String> : OptionalArgumentTraits<std::string> {};
template <>
struct ArgumentTraits<ArgumentKind::URL> : OptionalArgumentTraits<std::string> {};
template <>
struct ArgumentTraits<ArgumentKind::Dictionary> : OptionalArgumentTraits<ValueDictionary> {};
template <>
struct ArgumentTraits<ArgumentKind::List> : OptionalArgumentTraits<Value::Array> {};
template <>
struct ArgumentTraits<ArgumentKind::Data> : OptionalArgumentTraits<Data> {};

// A set travels without repeated elements: the first of equal elements is kept.
template <>
struct ArgumentTraits<ArgumentKind::Set> : OptionalArgumentTraits<Value::Array> {
  static Value toValue(const Held& held, std::vector<UniqueFd>&);
};

// A number is an integer, a real or a bool, handed over as the value itself.
template <>
struct ArgumentTraits<ArgumentKind::Number> {
  using Held = std::optional<Value>;
  using Parameter = const Held&;
  static Held take(const Value& value, std::vector<UniqueFd>&) {
    return value.isNull() ? Held() : Held(value);
  }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) { return held ? *held : Value(); }
};

template <>
struct ArgumentTraits<ArgumentKind::Error> {
  using Held = std::optional<HVXError>;
  using Parameter = const Held&;
  static Held take(const Value& value, std::vector<UniqueFd>&) {
    return HVXError::fromDictionaryRepresentation(value);
  }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) {
    return held ? held->dictionaryRepresentation() : Value();
  }
};

// A descriptor: handed over by value, so the receiver owns it. An empty UniqueFd is absent.
template <>
struct ArgumentTraits<ArgumentKind::IPCObject> {
  using Held = UniqueFd;
  using Parameter = UniqueFd;
  static Held take(const Value& value, std::vector<UniqueFd>& descriptors);
  static Value toValue(UniqueFd& held, std::vector<UniqueFd>& descriptors);
};

template <class T>
struct ScalarArgumentTraits {
  using Held = T;
  using Parameter = T;
  static Held take(const Value& value, std::vector<UniqueFd>&) { return value.as<T>().value_or(T{}); }
  static Value toValue(Held held, std::vector<UniqueFd>&) { return Value(held); }
};

template <>
struct ArgumentTraits<ArgumentKind::Bool> : ScalarArgumentTraits<bool> {};
template <>
struct ArgumentTraits<ArgumentKind::BoolByReference> : ScalarArgumentTraits<bool> {};
template <>
struct ArgumentTraits<ArgumentKind::Int32> : ScalarArgumentTraits<int32_t> {};
template <>
struct ArgumentTraits<ArgumentKind::UInt32> : ScalarArgumentTraits<uint32_t> {};
template <>
struct ArgumentTraits<ArgumentKind::Int64> : ScalarArgumentTraits<int64_t> {};
template <>
struct ArgumentTraits<ArgumentKind::Double> : ScalarArgumentTraits<double> {};

template <ArgumentKind K>
using ArgumentParameter = typename ArgumentTraits<K>::Parameter;
template <ArgumentKind K>
using ArgumentHeld = typename ArgumentTraits<K>::Held;

}  // namespace hvx
