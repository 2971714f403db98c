#pragma once

#include <cstdint>

namespace hvx {

// The kinds of argument the request and event tables name, and how each travels in a call's
// argument list (an hvx::Value):
//   String, URL        a string
//   Dictionary         a dictionary of property-list values
//   List               an array of property-list values
//   Set                an array of property-list values without two equal elements
//   Number             an integer, a real or a bool
//   Data               data
//   Error              an error's dictionary form {"domain", "code", "userInfo"} (HVXError)
//   Bool               a bool
//   Int32, UInt32      an integer within the 32-bit signed or unsigned range
//   Int64              an integer within the 64-bit signed range
//   Double             a real
//   IPCObject          a uid indexing the descriptors that travel with the message
//   BoolByReference    a bool; the sender's variable is never written back
// The object kinds (String to Error, and IPCObject) may be null, meaning absent; the scalar kinds
// (Bool to Double, BoolByReference) may not.
// g++ 12 takes a scoped enumerator for a shadow of the namespace's type of the same name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class ArgumentKind : uint8_t {
  String,
  Dictionary,
  List,
  Set,
  Number,
  Data,
  URL,
  Error,
  IPCObject,
  Bool,
  Int32,
  UInt32,
  Int64,
  Double,
  BoolByReference,
};
#pragma GCC diagnostic pop

// "string", "dictionary", ..., "bool by reference": for refusal reasons and logs.
constexpr const char* argumentKindName(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::String: return "string";
    case ArgumentKind::Dictionary: return "dictionary";
    case ArgumentKind::List: return "list";
    case ArgumentKind::Set: return "set";
    case ArgumentKind::Number: return "number";
    case ArgumentKind::Data: return "data";
    case ArgumentKind::URL: return "URL";
    case ArgumentKind::Error: return "error";
    case ArgumentKind::IPCObject: return "IPC object";
    case ArgumentKind::Bool: return "bool";
    case ArgumentKind::Int32: return "int32";
    case ArgumentKind::UInt32: return "uint32";
    case ArgumentKind::Int64: return "int64";
    case ArgumentKind::Double: return "double";
    case ArgumentKind::BoolByReference: return "bool by reference";
  }
  return "unknown";
}

// True for the kinds whose argument may be null (absent).
constexpr bool argumentKindMayBeNull(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::String:
    case ArgumentKind::Dictionary:
    case ArgumentKind::List:
    case ArgumentKind::Set:
    case ArgumentKind::Number:
    case ArgumentKind::Data:
    case ArgumentKind::URL:
    case ArgumentKind::Error:
    case ArgumentKind::IPCObject:
      return true;
    case ArgumentKind::Bool:
    case ArgumentKind::Int32:
    case ArgumentKind::UInt32:
    case ArgumentKind::Int64:
    case ArgumentKind::Double:
    case ArgumentKind::BoolByReference:
      return false;
  }
  return false;
}

}  // namespace hvx
