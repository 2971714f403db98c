#pragma once

#include <unistd.h>

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/ArgumentTraits.h"
#include "HVXAgent/core/ipc/ProtocolOperation.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

namespace hvxtest {

using hvx::ArgumentKind;
using hvx::Value;

// A well-formed argument of `kind`, different for each seed, as it travels. An IPC object is
// descriptor 0 of the message.
inline Value sampleValue(ArgumentKind kind, int seed) {
  switch (kind) {
    case ArgumentKind::String: return Value("text-" + std::to_string(seed));
    case ArgumentKind::URL: return Value("https://example.invalid/" + std::to_string(seed));
    case ArgumentKind::Dictionary: return Value(hvx::ValueDictionary{{"key", Value(seed)}, {"nested", Value(Value::Array{Value("x")})}});
    case ArgumentKind::List: return Value(Value::Array{Value(seed), Value("item"), Value(seed)});
    case ArgumentKind::Set: return Value(Value::Array{Value(seed), Value(seed + 1000)});
    case ArgumentKind::Number: return seed % 3 == 0 ? Value(seed) : seed % 3 == 1 ? Value(seed + 0.25) : Value(true);
    case ArgumentKind::Data: return Value(hvx::Data{static_cast<uint8_t>(seed), 0, 0xff});
    case ArgumentKind::Error: return HVXError("test.domain", seed, {{"why", Value(seed)}}).dictionaryRepresentation();
    case ArgumentKind::IPCObject: return Value(hvx::Uid{0});
    case ArgumentKind::Bool: return Value(seed % 2 == 0);
    case ArgumentKind::Int32: return Value(int32_t{-2000000000} + seed);
    case ArgumentKind::UInt32: return Value(uint32_t{4000000000U} + static_cast<uint32_t>(seed));
    case ArgumentKind::Int64: return Value(int64_t{-(int64_t{1} << 40)} - seed);
    case ArgumentKind::Double: return Value(seed + 0.5);
    case ArgumentKind::BoolByReference: return Value(seed % 2 == 1);
  }
  return Value();
}

// Well-formed arguments for every position of an operation, each position a different seed.
inline Value::Array sampleArguments(const hvx::ProtocolOperation& operation, int base = 1) {
  Value::Array arguments;
  for (size_t i = 0; i < operation.arguments.size(); ++i) {
    arguments.push_back(sampleValue(operation.arguments[i], base + static_cast<int>(i)));
  }
  return arguments;
}

// The same sample in the C++ form a typed call takes; an IPC object is a duplicate of `descriptor`.
template <ArgumentKind K>
hvx::ArgumentHeld<K> typedSample(int seed, int descriptor) {
  const Value value = sampleValue(K, seed);
  if constexpr (K == ArgumentKind::IPCObject) {
    return hvx::UniqueFd(::dup(descriptor));
  } else if constexpr (K == ArgumentKind::Number) {
    return value;
  } else if constexpr (K == ArgumentKind::Error) {
    return HVXError::fromDictionaryRepresentation(value);
  } else if constexpr (std::is_same_v<hvx::ArgumentHeld<K>, bool> || std::is_arithmetic_v<hvx::ArgumentHeld<K>>) {
    return *value.as<hvx::ArgumentHeld<K>>();
  } else {
    return value.as<typename hvx::ArgumentHeld<K>::value_type>();
  }
}

// Calls `call` with a typed sample for each of K..., seeds base, base + 1, ...
template <ArgumentKind... K, class F, size_t... I>
void callWithTypedSamplesAt(F&& call, int base, int descriptor, std::index_sequence<I...>) {
  (void)base;
  (void)descriptor;
  std::tuple<hvx::ArgumentHeld<K>...> held{typedSample<K>(base + static_cast<int>(I), descriptor)...};
  std::apply([&](auto&... values) { call(std::move(values)...); }, held);
}
template <ArgumentKind... K, class F>
void callWithTypedSamples(F&& call, int base, int descriptor) {
  callWithTypedSamplesAt<K...>(std::forward<F>(call), base, descriptor, std::make_index_sequence<sizeof...(K)>{});
}

// What a handler or listener method received, back in travelling form. A descriptor is
// recorded as uid 0 when present (and its number kept aside), null when absent.
inline Value recorded(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
inline Value recorded(const std::optional<hvx::ValueDictionary>& v) { return v ? Value(*v) : Value(); }
inline Value recorded(const std::optional<Value::Array>& v) { return v ? Value(*v) : Value(); }
inline Value recorded(const std::optional<Value>& v) { return v ? *v : Value(); }
inline Value recorded(const std::optional<hvx::Data>& v) { return v ? Value(*v) : Value(); }
inline Value recorded(const std::optional<HVXError>& v) { return v ? v->dictionaryRepresentation() : Value(); }
inline Value recorded(bool v) { return Value(v); }
inline Value recorded(int32_t v) { return Value(v); }
inline Value recorded(uint32_t v) { return Value(v); }
inline Value recorded(int64_t v) { return Value(v); }
inline Value recorded(double v) { return Value(v); }
inline Value recorded(const hvx::UniqueFd& v) { return v.valid() ? Value(hvx::Uid{0}) : Value(); }

struct RecordedCall {
  std::string method;
  Value::Array arguments;
  const void* context = nullptr;
  int descriptor = -1;  // the number of a descriptor argument, -1 when none arrived
};

inline int descriptorOf(const hvx::UniqueFd& fd) { return fd.get(); }
template <class T>
int descriptorOf(const T&) {
  return -1;
}

template <class... A>
RecordedCall recordCall(const char* method, const void* context, A&... arguments) {
  RecordedCall call{method, Value::Array{recorded(arguments)...}, context, -1};
  ((call.descriptor = descriptorOf(arguments) >= 0 ? descriptorOf(arguments) : call.descriptor), ...);
  return call;
}

}  // namespace hvxtest
