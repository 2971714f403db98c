/*
 * Serves admin routes over HTTP and runs their handlers on the owner's queue. Routes are added
 * first, then listen binds the port and starts the serving thread, and the destructor ends it.
 * Every route passes through serve, which checks the token, decodes the body and only then calls
 * the handler.
 */
#include "tools/common/AdminHttpServer.h"

#include <httplib.h>

#include "tools/common/AdminProtocol.h"
#include "tools/common/LoopbackHttp.h"

namespace hvx::tools {

AdminHttpServer::AdminHttpServer(platform::Queue queue, std::string token)
    : queue_(std::move(queue)), token_(std::move(token)), http_(std::make_unique<httplib::Server>()) {
  http_->set_payload_max_length(AdminProtocol::kMaxBodyLength);
  http_->set_read_timeout(5, 0);
}

AdminHttpServer::~AdminHttpServer() {
  // Stopping makes the serving loop return so that the join can finish. The thread is not joinable
  // when listen never succeeded.
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void AdminHttpServer::addGet(const std::string& path, Handler handler) {
  http_->Get(path, [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    serve(handler, request, response);
  });
}

void AdminHttpServer::addPost(const std::string& path, Handler handler) {
  http_->Post(path, [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    serve(handler, request, response);
  });
}

void AdminHttpServer::serve(const Handler& handler, const httplib::Request& request, httplib::Response& response) {
  if (!AdminProtocol::authorized(request.get_header_value("Authorization"), token_)) {
    return failAdmin(response, 401, "the admin token is missing or wrong");
  }
  std::string error;
  std::optional<hvx::ValueDictionary> body = AdminProtocol::decode(request.body, &error);
  if (!body) return failAdmin(response, 400, error);
  // The HTTP thread waits here until the handler is done, which keeps the captured references to
  // the request, body and response valid.
  queue_.sync([&] { handler(request, *body, response); });
}

bool AdminHttpServer::listen(uint16_t port, std::string* error) {
  port_ = bindLoopback(*http_, port);
  if (port_ == 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " for the admin interface";
    return false;
  }
  httplib::Server* http = http_.get();
  thread_ = std::thread([http] { http->listen_after_bind(); });
  return true;
}

}  // namespace hvx::tools
