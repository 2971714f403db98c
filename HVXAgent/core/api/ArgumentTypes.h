#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/core/api/ArgumentKind.h"
#include "platform/base/UniqueFd.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

namespace hvx {

// The C++ form of each argument kind, as the generated interfaces (HVXDaemonListenerProtocol,
// the request handlers) take it. For each kind K, ArgumentType<K> gives:
//   Held        what a handler receives (absent is std::nullopt for the kinds that may be null)
//   Parameter   how it is passed to a generated method
// How each form travels is the client IPC's business (core/ipc/ArgumentTraits.h).
template <ArgumentKind K>
struct ArgumentType;

template <class T>
struct OptionalArgumentType {
  using Held = std::optional<T>;
  using Parameter = const Held&;
};

template <class T>
struct ScalarArgumentType {
  using Held = T;
  using Parameter = T;
};

template <>
struct ArgumentType<ArgumentKind::String> : OptionalArgumentType<std::string> {};
template <>
struct ArgumentType<ArgumentKind::URL> : OptionalArgumentType<std::string> {};
template <>
struct ArgumentType<ArgumentKind::Dictionary> : OptionalArgumentType<ValueDictionary> {};
template <>
struct ArgumentType<ArgumentKind::List> : OptionalArgumentType<Value::Array> {};
// A set is an array without two equal elements.
template <>
struct ArgumentType<ArgumentKind::Set> : OptionalArgumentType<Value::Array> {};
template <>
struct ArgumentType<ArgumentKind::Data> : OptionalArgumentType<Data> {};
// A number is an integer, a real or a bool, handed over as the value itself.
template <>
struct ArgumentType<ArgumentKind::Number> : OptionalArgumentType<Value> {};
template <>
struct ArgumentType<ArgumentKind::Error> : OptionalArgumentType<HVXError> {};
// A descriptor: handed over by value, so the receiver owns it. An empty UniqueFd is absent.
template <>
struct ArgumentType<ArgumentKind::IPCObject> : ScalarArgumentType<UniqueFd> {};
template <>
struct ArgumentType<ArgumentKind::Bool> : ScalarArgumentType<bool> {};
template <>
struct ArgumentType<ArgumentKind::BoolByReference> : ScalarArgumentType<bool> {};
template <>
struct ArgumentType<ArgumentKind::Int32> : ScalarArgumentType<int32_t> {};
template <>
struct ArgumentType<ArgumentKind::UInt32> : ScalarArgumentType<uint32_t> {};
template <>
struct ArgumentType<ArgumentKind::Int64> : ScalarArgumentType<int64_t> {};
template <>
struct ArgumentType<ArgumentKind::Double> : ScalarArgumentType<double> {};

template <ArgumentKind K>
using ArgumentParameter = typename ArgumentType<K>::Parameter;
template <ArgumentKind K>
using ArgumentHeld = typename ArgumentType<K>::Held;

}  // namespace hvx
