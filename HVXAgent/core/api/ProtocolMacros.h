#pragma once

// Preprocessor helpers that turn one line of an operation list (HVXDaemonProtocolOperations.inc,
// HVXDaemonListenerProtocolOperations.inc) into C++: the argument kinds, a parameter list with
// the argument types, the parameter names and the daemon's handler name. An operation has at
// most eight arguments.

#include "HVXAgent/core/api/ArgumentKind.h"
#include "HVXAgent/core/api/ArgumentTypes.h"

#define HVX_PP_CAT(a, b) HVX_PP_CAT_(a, b)
#define HVX_PP_CAT_(a, b) a##b
#define HVX_PP_STRINGIZE(x) HVX_PP_STRINGIZE_(x)
#define HVX_PP_STRINGIZE_(x) #x

// The number of arguments, 0 to 8.
#define HVX_PP_COUNT(...) HVX_PP_COUNT_(__VA_ARGS__ __VA_OPT__(, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define HVX_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, n, ...) n

// String, Int32 -> ::hvx::ArgumentKind::String, ::hvx::ArgumentKind::Int32
#define HVX_PP_KIND(k) ::hvx::ArgumentKind::k
#define HVX_PP_KINDS(...) HVX_PP_CAT(HVX_PP_KINDS_, HVX_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define HVX_PP_KINDS_0()
#define HVX_PP_KINDS_1(k1) HVX_PP_KIND(k1)
#define HVX_PP_KINDS_2(k1, k2) HVX_PP_KINDS_1(k1), HVX_PP_KIND(k2)
#define HVX_PP_KINDS_3(k1, k2, k3) HVX_PP_KINDS_2(k1, k2), HVX_PP_KIND(k3)
#define HVX_PP_KINDS_4(k1, k2, k3, k4) HVX_PP_KINDS_3(k1, k2, k3), HVX_PP_KIND(k4)
#define HVX_PP_KINDS_5(k1, k2, k3, k4, k5) HVX_PP_KINDS_4(k1, k2, k3, k4), HVX_PP_KIND(k5)
#define HVX_PP_KINDS_6(k1, k2, k3, k4, k5, k6) HVX_PP_KINDS_5(k1, k2, k3, k4, k5), HVX_PP_KIND(k6)
#define HVX_PP_KINDS_7(k1, k2, k3, k4, k5, k6, k7) HVX_PP_KINDS_6(k1, k2, k3, k4, k5, k6), HVX_PP_KIND(k7)
#define HVX_PP_KINDS_8(k1, k2, k3, k4, k5, k6, k7, k8) \
  HVX_PP_KINDS_7(k1, k2, k3, k4, k5, k6, k7), HVX_PP_KIND(k8)

// String, Int32 -> <string parameter type> a1, <int32 parameter type> a2
#define HVX_PP_PARAM(k, name) ::hvx::ArgumentParameter<::hvx::ArgumentKind::k> name
#define HVX_PP_PARAMS(...) HVX_PP_CAT(HVX_PP_PARAMS_, HVX_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define HVX_PP_PARAMS_0()
#define HVX_PP_PARAMS_1(k1) HVX_PP_PARAM(k1, a1)
#define HVX_PP_PARAMS_2(k1, k2) HVX_PP_PARAMS_1(k1), HVX_PP_PARAM(k2, a2)
#define HVX_PP_PARAMS_3(k1, k2, k3) HVX_PP_PARAMS_2(k1, k2), HVX_PP_PARAM(k3, a3)
#define HVX_PP_PARAMS_4(k1, k2, k3, k4) HVX_PP_PARAMS_3(k1, k2, k3), HVX_PP_PARAM(k4, a4)
#define HVX_PP_PARAMS_5(k1, k2, k3, k4, k5) HVX_PP_PARAMS_4(k1, k2, k3, k4), HVX_PP_PARAM(k5, a5)
#define HVX_PP_PARAMS_6(k1, k2, k3, k4, k5, k6) HVX_PP_PARAMS_5(k1, k2, k3, k4, k5), HVX_PP_PARAM(k6, a6)
#define HVX_PP_PARAMS_7(k1, k2, k3, k4, k5, k6, k7) \
  HVX_PP_PARAMS_6(k1, k2, k3, k4, k5, k6), HVX_PP_PARAM(k7, a7)
#define HVX_PP_PARAMS_8(k1, k2, k3, k4, k5, k6, k7, k8) \
  HVX_PP_PARAMS_7(k1, k2, k3, k4, k5, k6, k7), HVX_PP_PARAM(k8, a8)

// String, Int32 -> a1, a2 (the names HVX_PP_PARAMS gives)
#define HVX_PP_NAMES(...) HVX_PP_CAT(HVX_PP_NAMES_, HVX_PP_COUNT(__VA_ARGS__))
#define HVX_PP_NAMES_0
#define HVX_PP_NAMES_1 a1
#define HVX_PP_NAMES_2 a1, a2
#define HVX_PP_NAMES_3 a1, a2, a3
#define HVX_PP_NAMES_4 a1, a2, a3, a4
#define HVX_PP_NAMES_5 a1, a2, a3, a4, a5
#define HVX_PP_NAMES_6 a1, a2, a3, a4, a5, a6
#define HVX_PP_NAMES_7 a1, a2, a3, a4, a5, a6, a7
#define HVX_PP_NAMES_8 a1, a2, a3, a4, a5, a6, a7, a8

// The daemon's handler of a request: method + "WithMessageContext" without arguments,
// method + "MessageContext" with them (rollKeys -> rollKeysWithMessageContext,
// enableAccount -> enableAccountMessageContext).
#define HVX_PP_HANDLER(method, ...) HVX_PP_CAT(HVX_PP_HANDLER_, HVX_PP_COUNT(__VA_ARGS__))(method)
#define HVX_PP_HANDLER_0(method) method##WithMessageContext
#define HVX_PP_HANDLER_1(method) method##MessageContext
#define HVX_PP_HANDLER_2(method) method##MessageContext
#define HVX_PP_HANDLER_3(method) method##MessageContext
#define HVX_PP_HANDLER_4(method) method##MessageContext
#define HVX_PP_HANDLER_5(method) method##MessageContext
#define HVX_PP_HANDLER_6(method) method##MessageContext
#define HVX_PP_HANDLER_7(method) method##MessageContext
#define HVX_PP_HANDLER_8(method) method##MessageContext
