#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

class HVXBaseMessage;

// HTTP headers a message adds to its request: name to text. Names are lower-case.
using HVXHTTPHeaders = std::map<std::string, std::string>;

// URL query parameters a message adds to its request, in the order they are sent.
using HVXQueryStringParameters = std::vector<std::pair<std::string, std::string>>;

// What a sender attaches to a message for its own completion to read back: plain values or
// shared objects (a registration record under "info"), held by std::any so copies share them.
using HVXMessageUserInfo = std::map<std::string, std::any>;

// Called once per send with the message, the delivery's error (none when the server answered),
// the server's result code and the response dictionary (none when there was no answer).
// Called on the main queue.
using HVXMessageCompletion =
    std::function<void(const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>& error,
                       int64_t resultCode, const std::optional<hvx::ValueDictionary>& response)>;
