// A client's daemon listener that ignores every event. Tests and fuzz targets derive from it and
// override only the events their case looks at.
#pragma once

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"

namespace hvx::core::testing {

class QuietDaemonListener : public ::HVXDaemonListenerProtocol {
 public:
#define HVX_EVENT(family, selector, method, ...) \
  void method(HVX_PP_PARAMS(__VA_ARGS__)) override { __VA_OPT__(ignore(HVX_PP_NAMES(__VA_ARGS__));) }
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT

 private:
  template <typename... Arguments>
  static void ignore(const Arguments&...) {}
};

}  // namespace hvx::core::testing
