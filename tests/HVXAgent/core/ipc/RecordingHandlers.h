#pragma once

#include <vector>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/ipc/DaemonProtocolHandlers.h"
#include "tests/HVXAgent/core/ipc/CallSamples.h"

namespace hvxtest {

// The message context a test passes to the handlers.
struct TestMessageContext {
  int client = 0;
};

// Daemon handlers that record every call with the name of the method that was called.
class RecordingHandlers final : public hvx::DaemonProtocolHandlers<TestMessageContext> {
 public:
  std::vector<RecordedCall> calls;

#define HVX_RECORD_Handled(method, ...)                                                                        \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const TestMessageContext& \
                                               context) override {                                             \
    calls.push_back(recordCall(HVX_PP_STRINGIZE(HVX_PP_HANDLER(method, __VA_ARGS__)),                          \
                               &context __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))));                             \
  }
#define HVX_RECORD_FromHandOver HVX_RECORD_Handled
#define HVX_RECORD_WithoutHandler(method, ...)
#define HVX_REQUEST(family, selector, method, disposition, ...) HVX_PP_CAT(HVX_RECORD_, disposition)(method, __VA_ARGS__)
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
#undef HVX_RECORD_Handled
#undef HVX_RECORD_FromHandOver
#undef HVX_RECORD_WithoutHandler
};

// A client's listener that records every event with the name of the method that was called.
class RecordingListener final : public HVXDaemonListenerProtocol {
 public:
  std::vector<RecordedCall> calls;

#define HVX_EVENT(family, selector, method, ...)                                              \
  void method(HVX_PP_PARAMS(__VA_ARGS__)) override {                                          \
    calls.push_back(recordCall(#method, nullptr __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))));    \
  }
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
};

}  // namespace hvxtest
