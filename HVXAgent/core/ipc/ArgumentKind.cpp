/*
 * Gives each argument kind its display name and says whether it may be null. Neither switch has a
 * default, so a compiler that checks enum switches can point out a newly added kind.
 */
#include "HVXAgent/core/ipc/ArgumentKind.h"

namespace hvx {

const char* argumentKindName(ArgumentKind kind) {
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
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "unknown";
}

bool argumentKindMayBeNull(ArgumentKind kind) {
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
      // For these kinds checkCallArguments accepts null without any further test.
      return true;
    case ArgumentKind::Bool:
    case ArgumentKind::Int32:
    case ArgumentKind::UInt32:
    case ArgumentKind::Int64:
    case ArgumentKind::Double:
    case ArgumentKind::BoolByReference:
      return false;
  }
  // A value outside the enumerators counts as not nullable, so the checker refuses null for it.
  return false;
}

}  // namespace hvx
