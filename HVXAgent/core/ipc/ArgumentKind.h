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

// "string", "dictionary", ..., "bool by reference": for refusal reasons and logs.
const char* argumentKindName(ArgumentKind kind);

// True for the kinds whose argument may be null (absent).
bool argumentKindMayBeNull(ArgumentKind kind);

}  // namespace hvx
