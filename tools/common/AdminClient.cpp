#include "tools/common/AdminClient.h"

#include <httplib.h>

#include "tools/common/AdminProtocol.h"
#include "tools/common/ToolStateDirectory.h"

namespace hvx::tools {
namespace {

AdminClient::Reply replyOf(const httplib::Result& result) {
  AdminClient::Reply reply;
  // Without an HTTP answer the status stays 0, so ok() is false and the error carries the
  // transport's reason.
  if (!result) {
    reply.error = "no answer from the admin interface: " + httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  std::string error;
  // A body that does not decode leaves reply.body empty; the status still decides ok().
  if (std::optional<hvx::ValueDictionary> body = AdminProtocol::decode(result->body, &error)) reply.body = *body;
  if (!reply.ok()) {
    const hvx::Value* reason = reply.body.find("error");
    reply.error = "HTTP " + std::to_string(reply.status) +
                  (reason && reason->stringValue() ? ": " + *reason->stringValue() : std::string());
  }
  return reply;
}

httplib::Client client(uint16_t port) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(5, 0);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  return http;
}

}  // namespace

AdminClient::Reply AdminClient::get(const std::string& path) const {
  httplib::Client http = client(port_);
  return replyOf(http.Get(path.c_str(), {{"Authorization", "Bearer " + token_}}));
}

AdminClient::Reply AdminClient::post(const std::string& path, const hvx::ValueDictionary& body) const {
  httplib::Client http = client(port_);
  return replyOf(http.Post(path.c_str(), {{"Authorization", "Bearer " + token_}}, AdminProtocol::encode(body),
                           AdminProtocol::kContentType));
}

std::optional<std::string> AdminClient::runningServerToken(const std::filesystem::path& directory, bool hasPort,
                                                          const char* program, const char* portsName,
                                                          std::string* error) {
  std::optional<std::string> token = ToolStateDirectory::readAdminToken(directory);
  if (!hasPort || !token) {
    *error = directory.string() + ": no running " + program + " has written its " + portsName + " and admin token here";
    return std::nullopt;
  }
  return token;
}

}  // namespace hvx::tools
