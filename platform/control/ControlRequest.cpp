/*
 * Holds a request in two forms, as parsed command and arguments and as the dictionary that is
 * sent. The constructor builds the dictionary from the parts, and fromDictionary() checks a
 * received one and takes the parts out. Both forms must agree, which is why set() guards the two
 * keys they share.
 */
#include "platform/control/ControlRequest.h"

#include "platform/control/ControlProtocol.h"

namespace platform {

ControlRequest::ControlRequest(std::string command, std::vector<std::string> arguments)
    : command_(std::move(command)), arguments_(std::move(arguments)) {
  dictionary_.set(std::string(ControlProtocol::kCommandKey), hvx::Value(command_));
  // With no arguments the key is left out; fromDictionary() reads a missing key as an empty list,
  // so the request survives the round trip.
  if (!arguments_.empty()) {
    hvx::Value::Array list;
    for (const std::string& argument : arguments_) list.emplace_back(argument);
    dictionary_.set(std::string(ControlProtocol::kArgumentsKey), hvx::Value(std::move(list)));
  }
}

std::optional<ControlRequest> ControlRequest::fromDictionary(const hvx::ValueDictionary& dictionary,
                                                             std::string* error) {
  auto fail = [&](const char* reason) -> std::optional<ControlRequest> {
    if (error) *error = reason;
    return std::nullopt;
  };
  const hvx::Value* command = dictionary.find(ControlProtocol::kCommandKey);
  if (!command || !command->stringValue()) return fail("the request has no command");
  if (command->stringValue()->empty()) return fail("the command is empty");
  ControlRequest request;
  request.command_ = *command->stringValue();
  if (const hvx::Value* arguments = dictionary.find(ControlProtocol::kArgumentsKey)) {
    const hvx::Value::Array* list = arguments->arrayValue();
    if (!list) return fail("the arguments are not a list");
    for (const hvx::Value& argument : *list) {
      if (!argument.stringValue()) return fail("an argument is not a string");
      request.arguments_.push_back(*argument.stringValue());
    }
  }
  // The whole dictionary is kept, so that keys beyond the two checked here still reach the
  // handler.
  request.dictionary_ = dictionary;
  return request;
}

void ControlRequest::set(std::string key, hvx::Value value) {
  // Ignored without notice, because changing these here would leave command_ and arguments_ out of
  // step with the dictionary.
  if (key == ControlProtocol::kCommandKey || key == ControlProtocol::kArgumentsKey) return;
  dictionary_.set(std::move(key), std::move(value));
}

}  // namespace platform
