#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "HVXAgent/core/ipc/ArgumentTraits.h"
#include "HVXAgent/core/ipc/DecodedCall.h"

namespace hvx {

// Converts the checked arguments of `call` to their C++ forms for kinds K... (in order, an IPC
// object taking its descriptor out of the call) and calls `perform` with them as rvalues.
template <ArgumentKind... K, class F, size_t... I>
void invokeWithArgumentsAt(DecodedCall& call, F&& perform, std::index_sequence<I...>) {
  (void)call;  // unused by operations without arguments
  // Braced initialisation converts left to right.
  std::tuple<ArgumentHeld<K>...> held{ArgumentTraits<K>::take(call.arguments()[I], call.descriptors())...};
  std::apply([&](auto&... values) { perform(std::move(values)...); }, held);
}

template <ArgumentKind... K, class F>
void invokeWithArguments(DecodedCall& call, F&& perform) {
  invokeWithArgumentsAt<K...>(call, std::forward<F>(perform), std::make_index_sequence<sizeof...(K)>{});
}

}  // namespace hvx
