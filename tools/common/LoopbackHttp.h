#pragma once

#include <cstdint>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace hvx::tools {

// Binds `http` to 127.0.0.1:`port`, or to a free port there when `port` is 0. The port bound, or
// 0 when it could not be (the loopback servers never listen beyond loopback).
uint16_t bindLoopback(httplib::Server& http, uint16_t port);

// Answers an admin request: `status` and `body` in the admin interface's encoding.
void answerAdmin(httplib::Response& response, int status, const hvx::ValueDictionary& body);

// Answers an admin request with `status` and {"error": reason}.
void failAdmin(httplib::Response& response, int status, const std::string& reason);

}  // namespace hvx::tools
