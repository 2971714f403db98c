/*
 * Maps the admin paths to calls on the relay server and its TURN-style part. Each handler checks
 * the types of the body's fields, calls the server, and answers either with the resulting
 * dictionary or with an error status and reason. start registers the routes and then opens the
 * port. The handlers hold a reference to the relay server, which must therefore outlive this
 * object.
 */
#include "tools/hvx-relayd/RelaydAdminServer.h"

#include <httplib.h>

#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-relayd/RelayServer.h"

namespace hvx::relayd {
namespace {

using RelaydResponse = httplib::Response;

// The bytes under `key`: absent is empty; anything but data is refused (400 answered).
bool relaydBytes(const hvx::ValueDictionary& body, const char* key, hvx::Data* out, RelaydResponse& response) {
  // An absent key leaves `out` as it was, so callers pass fresh, empty Data. On false the response
  // is already filled and the handler must just return.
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
  std::unique_ptr<RelaydAdminServer> admin(
      new RelaydAdminServer(server, std::move(queue), std::move(token), std::move(status)));
  // Routes go in before listening starts, so no request can arrive while a path is still
  // unregistered. On failure to listen the half-made object is destroyed and `error` comes from
  // listen.
  admin->route();
  if (!admin->http_.listen(port, error)) return nullptr;
  return admin;
}

void RelaydAdminServer::route() {
  // Lets the handlers capture the relay server without `this`. The reference names the server
  // object itself, so it stays good after route() returns.
  RelayServer& server = server_;
  http_.get("/admin/status", [this, &server](const hvx::ValueDictionary&, RelaydResponse& response) {
    // Works on a copy, so the totals of one request do not pile up in the stored status.
    hvx::ValueDictionary shown = status_;
    for (const auto& [key, value] : server.totals()) shown.set(key, value);
    hvx::tools::answerAdmin(response, 200, shown);
  });
  http_.get("/admin/sessions", [&server](const hvx::ValueDictionary&, RelaydResponse& response) {
    hvx::tools::answerAdmin(response, 200,
                            {{"sessions", server.sessions()}, {"turnSessions", server.turn().sessions()}});
  });
  http_.post("/admin/turn-sessions", [&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    hvx::Data connectionID;
    hvx::Data token;
    // The || stops at the first bad field, so only one error is written to the response.
    if (!relaydBytes(body, "connectionID", &connectionID, response) || !relaydBytes(body, "token", &token, response)) {
      return;
    }
    std::string error;
    // Fields left out arrive here empty, which addSession takes as a wish for random values.
    std::optional<hvx::ValueDictionary> made = server.turn().addSession(connectionID, token, &error);
    if (!made) return hvx::tools::failAdmin(response, 400, error);
    hvx::tools::answerAdmin(response, 200, *made);
  });
  http_.post("/admin/turn-faults", [&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    hvx::Data connectionID;
    if (!relaydBytes(body, "connectionID", &connectionID, response)) return;
    std::string error;
    std::optional<RelayFaults> faults = RelayFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    // A missing connectionID is not refused earlier: it stays empty, matches no session, as stored
    // IDs have 8 bytes, and ends as this 404.
    if (!server.turn().setFaults(connectionID, *faults)) {
      return hvx::tools::failAdmin(response, 404, "no such TURN-style session");
    }
    // Shows the faults as parsed, not the body as sent, so the caller sees what was really set.
    hvx::ValueDictionary shown = faults->dictionary();
    shown.set("connectionID", connectionID);
    hvx::tools::answerAdmin(response, 200, shown);
  });
  http_.post("/admin/sessions", [&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    std::string id;
    // The ID is optional and passed on as an empty string when absent, but a value that is not a
    // string is refused at once. Whether the text is a usable ID is left to addSession.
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
  });
  http_.post("/admin/realloc", [&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    const hvx::Value* session = body.find("session");
    if (!session || !session->stringValue()) {
      return hvx::tools::failAdmin(response, 400, "\"session\" must be a relay session ID");
    }
    // realloc picks the HTTP status along with the reason, since it can tell its kinds of failure
    // apart and this handler cannot.
    int status = 0;
    std::string error;
    std::optional<hvx::ValueDictionary> moved = server.realloc(*session->stringValue(), &status, &error);
    if (!moved) return hvx::tools::failAdmin(response, status, error);
    hvx::tools::answerAdmin(response, 200, *moved);
  });
  http_.post("/admin/faults", [&server](const hvx::ValueDictionary& body, RelaydResponse& response) {
    const hvx::Value* session = body.find("session");
    if (!session || !session->stringValue()) {
      return hvx::tools::failAdmin(response, 400, "\"session\" must be a relay session ID");
    }
    std::string error;
    // Parsed before the session is looked up, so bad fault values give 400 even for an unknown
    // session.
    std::optional<RelayFaults> faults = RelayFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    if (!server.setFaults(*session->stringValue(), *faults)) {
      return hvx::tools::failAdmin(response, 404, "no such relay session");
    }
    hvx::ValueDictionary shown = faults->dictionary();
    shown.set("session", *session->stringValue());
    hvx::tools::answerAdmin(response, 200, shown);
  });
}

}  // namespace hvx::relayd
