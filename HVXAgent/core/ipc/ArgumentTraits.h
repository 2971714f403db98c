#pragma once

#include <vector>

#include "HVXAgent/core/api/ArgumentKind.h"
#include "HVXAgent/core/api/ArgumentTypes.h"
#include "platform/base/UniqueFd.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

namespace hvx {

// The conversions between each argument kind's C++ form (ArgumentType<K>, core/api/) and the
// value that travels. For each kind K, ArgumentTraits<K> gives Held and Parameter as
// ArgumentType<K> does, and:
//   take(value, descriptors)     the Held form of an argument the checker accepted; an IPC
//                                object takes its descriptor out of `descriptors`
//   toValue(held, descriptors)   the travelling form; an IPC object appends its descriptor to
//                                `descriptors` and travels as that index
// Every function runs on any thread.
template <ArgumentKind K>
struct ArgumentTraits;

template <ArgumentKind K>
struct OptionalArgumentTraits : ArgumentType<K> {
  using Held = typename ArgumentType<K>::Held;
  static Held take(const Value& value, std::vector<UniqueFd>&) { return value.as<typename Held::value_type>(); }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) { return held ? Value(*held) : Value(); }
};

template <>
struct ArgumentTraits<ArgumentKind::String> : OptionalArgumentTraits<ArgumentKind::String> {};
template <>
struct ArgumentTraits<ArgumentKind::URL> : OptionalArgumentTraits<ArgumentKind::URL> {};
template <>
struct ArgumentTraits<ArgumentKind::Dictionary> : OptionalArgumentTraits<ArgumentKind::Dictionary> {};
template <>
struct ArgumentTraits<ArgumentKind::List> : OptionalArgumentTraits<ArgumentKind::List> {};
template <>
struct ArgumentTraits<ArgumentKind::Data> : OptionalArgumentTraits<ArgumentKind::Data> {};

// A set travels without repeated elements: the first of equal elements is kept.
template <>
struct ArgumentTraits<ArgumentKind::Set> : OptionalArgumentTraits<ArgumentKind::Set> {
  static Value toValue(const Held& held, std::vector<UniqueFd>&);
};

template <>
struct ArgumentTraits<ArgumentKind::Number> : ArgumentType<ArgumentKind::Number> {
  static Held take(const Value& value, std::vector<UniqueFd>&) {
    return value.isNull() ? Held() : Held(value);
  }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) { return held ? *held : Value(); }
};

template <>
struct ArgumentTraits<ArgumentKind::Error> : ArgumentType<ArgumentKind::Error> {
  static Held take(const Value& value, std::vector<UniqueFd>&) {
    return HVXError::fromDictionaryRepresentation(value);
  }
  static Value toValue(const Held& held, std::vector<UniqueFd>&) {
    return held ? held->dictionaryRepresentation() : Value();
  }
};

template <>
struct ArgumentTraits<ArgumentKind::IPCObject> : ArgumentType<ArgumentKind::IPCObject> {
  static Held take(const Value& value, std::vector<UniqueFd>& descriptors);
  static Value toValue(UniqueFd& held, std::vector<UniqueFd>& descriptors);
};

template <ArgumentKind K>
struct ScalarArgumentTraits : ArgumentType<K> {
  using Held = typename ArgumentType<K>::Held;
  static Held take(const Value& value, std::vector<UniqueFd>&) { return value.as<Held>().value_or(Held{}); }
  static Value toValue(Held held, std::vector<UniqueFd>&) { return Value(held); }
};

template <>
struct ArgumentTraits<ArgumentKind::Bool> : ScalarArgumentTraits<ArgumentKind::Bool> {};
template <>
struct ArgumentTraits<ArgumentKind::BoolByReference> : ScalarArgumentTraits<ArgumentKind::BoolByReference> {};
template <>
struct ArgumentTraits<ArgumentKind::Int32> : ScalarArgumentTraits<ArgumentKind::Int32> {};
template <>
struct ArgumentTraits<ArgumentKind::UInt32> : ScalarArgumentTraits<ArgumentKind::UInt32> {};
template <>
struct ArgumentTraits<ArgumentKind::Int64> : ScalarArgumentTraits<ArgumentKind::Int64> {};
template <>
struct ArgumentTraits<ArgumentKind::Double> : ScalarArgumentTraits<ArgumentKind::Double> {};

}  // namespace hvx
