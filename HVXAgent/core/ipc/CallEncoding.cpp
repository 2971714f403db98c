/*
 * Builds the messages that CallDecoding.cpp reads, leaving out optional keys whose absence decodes
 * to the same value.
 */
#include "HVXAgent/core/ipc/CallEncoding.h"

#include <string>
#include <utility>

#include "HVXAgent/core/ipc/CallKeys.h"

namespace hvx {

Value encodeCall(std::string_view selector, Value::Array arguments, int64_t priority) {
  ValueDictionary message;
  message.set(kCallSelectorKey, Value(std::string(selector)));
  message.set(kCallArgumentsKey, Value(std::move(arguments)));
  // readCallPriority returns 0 for a missing key, so nothing is lost.
  if (priority != 0) message.set(kCallPriorityKey, Value(priority));
  return Value(std::move(message));
}

Value encodeDescriptorHandOver(Value object, Value objectContext) {
  ValueDictionary message;
  message.set(kHandOverMarkerKey, Value(true));
  // decodeDescriptorHandOver turns a missing key back into null.
  if (!object.isNull()) message.set(kHandOverObjectKey, std::move(object));
  if (!objectContext.isNull()) message.set(kHandOverObjectContextKey, std::move(objectContext));
  return Value(std::move(message));
}

}  // namespace hvx
