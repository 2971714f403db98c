/*
 * Converts replies to and from the dictionary that travels in a frame. Writing puts in an error
 * only for a failure, and reading tolerates a missing one.
 */
#include "platform/control/ControlReply.h"

#include "platform/control/ControlProtocol.h"

namespace platform {

hvx::ValueDictionary ControlReply::toDictionary() const {
  hvx::ValueDictionary out;
  out.set(std::string(ControlProtocol::kOkKey), hvx::Value(ok));
  if (!ok) out.set(std::string(ControlProtocol::kErrorKey), hvx::Value(error));
  if (result) out.set(std::string(ControlProtocol::kResultKey), *result);
  return out;
}

std::optional<ControlReply> ControlReply::fromDictionary(const hvx::ValueDictionary& dictionary, std::string* error) {
  const hvx::Value* ok = dictionary.find(ControlProtocol::kOkKey);
  // A value of another type counts as missing, since nothing else tells success from failure.
  if (!ok || !ok->boolValue()) {
    if (error) *error = "the reply has no \"ok\"";
    return std::nullopt;
  }
  ControlReply reply;
  reply.ok = *ok->boolValue();
  if (const hvx::Value* text = dictionary.find(ControlProtocol::kErrorKey); text && text->stringValue()) {
    reply.error = *text->stringValue();
  }
  // Gives a failed reply some text to show even when its error is absent, empty or not a string.
  if (!reply.ok && reply.error.empty()) reply.error = "the command failed";
  if (const hvx::Value* result = dictionary.find(ControlProtocol::kResultKey)) reply.result = *result;
  return reply;
}

}  // namespace platform
