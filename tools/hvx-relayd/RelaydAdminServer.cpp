#include "tools/hvx-relayd/RelaydAdminServer.h"

#include <httplib.h>

#include "tools/common/AdminProtocol.h"
#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-relayd/RelayServer.h"

namespace hvx::relayd {
namespace {

using hvx::tools::AdminProtocol;
using RelaydRequest = httplib::Request;
using RelaydResponse = httplib::Response;

// The bytes under `key`: absent is empty; anything but data is refused (400 answered).
bool relaydBytes(const hvx::ValueDictionary& body, const char* key, hvx::Data* out, RelaydResponse& response) {
  const hvx::Value* value = body.find(key);
  if (!value) return true;
  if (!value->dataValue()) {
    hvx::tools::failAdmin(response, 400, std::string("\"") + key + "\" must be data");
    return false;
  }
  *out = *value->dataValue();
  return true;
}

}  // namespace

std::unique_ptr<RelaydAdminServer> RelaydAdminServer::start(RelayServer& server, platform::Queue queue,
                                                            std::string token, uint16_t port,
                                                            hvx::ValueDictionary status, std::string* error) {
  std::unique_ptr<RelaydAdminServer> admin(new RelaydAdminServer());
  admin->server_ = &server;
  admin->queue_ = std::move(queue);
  admin->token_ = std::move(token);
  admin->status_ = std::move(status);
  admin->http_ = std::make_unique<httplib::Server>();
  admin->http_->set_payload_max_length(AdminProtocol::kMaxBodyLength);
  admin->http_->set_read_timeout(5, 0);
  admin->route();
  admin->port_ = hvx::tools::bindLoopback(*admin->http_, port);
  if (admin->port_ == 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " for the admin interface";
    return nullptr;
  }
  httplib::Server* http = admin->http_.get();
  admin->thread_ = std::thread([http] { http->listen_after_bind(); });
  return admin;
}

RelaydAdminServer::~RelaydAdminServer() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void RelaydAdminServer::route() {
  auto guarded = [this](auto handler) {
    return [this, handler](const RelaydRequest& request, RelaydResponse& response) {
      if (!AdminProtocol::authorized(request.get_header_value("Authorization"), token_)) {
        return hvx::tools::failAdmin(response, 401, "the admin token is missing or wrong");
      }
      std::string error;
      std::optional<hvx::ValueDictionary> body = AdminProtocol::decode(request.body, &error);
      if (!body) return hvx::tools::failAdmin(response, 400, error);
      queue_.sync([&] { handler(*body, response); });
    };
  };
  RelayServer& server = *server_;
  http_->Get("/admin/status", guarded([this, &server](const hvx::ValueDictionary&, RelaydResponse& response) {
    hvx::ValueDictionary shown = status_;
    for (const auto& [key, value] : server.totals()) shown.set(key, value);
    hvx::tools::answerAdmin(response, 200, shown);
  }));
  http_->Get("/admin/sessions", guarded([&server](const hvx::ValueDictionary&, RelaydResponse& response) {
    hvx::tools::answerAdmin(response, 200,
                            {{"sessions", server.sessions()}, {"turnSessions", server.turn().sessions()}});
  }));
  http_->Post("/admin/turn-sessions", guarded([&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    hvx::Data connectionID;
    hvx::Data token;
    if (!relaydBytes(body, "connectionID", &connectionID, response) || !relaydBytes(body, "token", &token, response)) {
      return;
    }
    std::string error;
    std::optional<hvx::ValueDictionary> made = server.turn().addSession(connectionID, token, &error);
    if (!made) return hvx::tools::failAdmin(response, 400, error);
    hvx::tools::answerAdmin(response, 200, *made);
  }));
  http_->Post("/admin/turn-faults", guarded([&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    hvx::Data connectionID;
    if (!relaydBytes(body, "connectionID", &connectionID, response)) return;
    std::string error;
    std::optional<RelayFaults> faults = RelayFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    if (!server.turn().setFaults(connectionID, *faults)) {
      return hvx::tools::failAdmin(response, 404, "no such TURN-style session");
    }
    hvx::ValueDictionary shown = faults->dictionary();
    shown.set("connectionID", connectionID);
    hvx::tools::answerAdmin(response, 200, shown);
  }));
  http_->Post("/admin/sessions", guarded([&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    std::string id;
    if (const hvx::Value* value = body.find("id")) {
      if (!value->stringValue()) return hvx::tools::failAdmin(response, 400, "\"id\" must be a UUID");
      id = *value->stringValue();
    }
    hvx::Data token;
    hvx::Data key;
    if (!relaydBytes(body, "token", &token, response) || !relaydBytes(body, "key", &key, response)) return;
    std::string error;
    std::optional<hvx::ValueDictionary> made = server.addSession(id, token, key, &error);
    if (!made) return hvx::tools::failAdmin(response, 400, error);
    hvx::tools::answerAdmin(response, 200, *made);
  }));
  http_->Post("/admin/faults", guarded([&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    const hvx::Value* session = body.find("session");
    if (!session || !session->stringValue()) {
      return hvx::tools::failAdmin(response, 400, "\"session\" must be a relay session ID");
    }
    std::string error;
    std::optional<RelayFaults> faults = RelayFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    if (!server.setFaults(*session->stringValue(), *faults)) {
      return hvx::tools::failAdmin(response, 404, "no such relay session");
    }
    hvx::ValueDictionary shown = faults->dictionary();
    shown.set("session", *session->stringValue());
    hvx::tools::answerAdmin(response, 200, shown);
  }));
}

}  // namespace hvx::relayd
