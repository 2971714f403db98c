#include "tools/hvx-pushd/AdminServer.h"

#include <httplib.h>

#include "platform/crypto/Hex.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/strings/HexData.h"
#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-pushd/PushServer.h"

namespace hvx::pushd {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

// Values a sender gave may hold what XML cannot (null, uids): those are shown as text.
hvx::Value shown(hvx::Value value) {
  // Tries a real encoding and discards the result. A single value that cannot be written would
  // otherwise spoil the whole answer; this way only that entry turns into a description.
  if (hvx::XmlPlistWriter::encode(value)) return value;
  return hvx::ValueDictionary{{"description", value.description()}};
}

std::optional<hvx::Data> tokenIn(const hvx::ValueDictionary& body, Response& response) {
  const hvx::Value* text = body.find("token");
  std::optional<hvx::Data> token = text && text->stringValue() ? PXDataFromHexString(*text->stringValue()) : std::nullopt;
  if (!token || token->empty()) hvx::tools::failAdmin(response, 400, "\"token\" must be the token in hexadecimal");
  return token;
}

}  // namespace

// The routes are registered before listening starts, so no request can arrive ahead of its
// handler. On a failed bind the half-made object is destroyed on return and error holds the
// reason.
std::unique_ptr<AdminServer> AdminServer::start(std::shared_ptr<PushServer> server, platform::Queue queue,
                                                std::string token, uint16_t port, std::string* error) {
  std::unique_ptr<AdminServer> admin(new AdminServer(std::move(server), std::move(queue), std::move(token)));
  admin->route();
  if (!admin->http_.listen(port, error)) return nullptr;
  return admin;
}

void AdminServer::route() {
  PushServer& server = *server_;
  http_.get("/admin/status", [&server](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, server.status());
  });
  http_.get("/admin/devices", [&server](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, {{"devices", server.devices()}});
  });
  http_.post("/admin/tokens", [&server](const hvx::ValueDictionary&, Response& response) {
    std::optional<hvx::Data> token = server.registerToken();
    if (!token) return hvx::tools::failAdmin(response, 500, "no token could be registered");
    hvx::tools::answerAdmin(response, 200, {{"token", hvx::crypto::hexString(*token)}});
  });
  http_.get("/admin/stored", [&server](const Request& request, const hvx::ValueDictionary&, Response& response) {
    std::optional<hvx::Data> token;
    if (request.has_param("token")) {
      token = PXDataFromHexString(request.get_param_value("token"));
      if (!token) return hvx::tools::failAdmin(response, 400, "\"token\" must be the token in hexadecimal");
    }
    hvx::Value::Array messages;
    for (hvx::Value& entry : server.storedMessages(token)) messages.push_back(shown(std::move(entry)));
    hvx::tools::answerAdmin(response, 200, {{"messages", hvx::Value(std::move(messages))}});
  });
  http_.post("/admin/push", [&server](const hvx::ValueDictionary& body, Response& response) {
    std::optional<hvx::Data> token = tokenIn(body, response);
    if (!token) return;
    const hvx::Value* topic = body.find("topic");
    const hvx::Value* message = body.find("message");
    if (!topic || !topic->stringValue() || topic->stringValue()->empty() || !message || !message->dictionaryValue()) {
      return hvx::tools::failAdmin(response, 400, "a push needs \"topic\" (a string) and \"message\" (a dictionary)");
    }
    int64_t id = 0;
    switch (server.injectPush(*token, *topic->stringValue(), *message->dictionaryValue(), &id)) {
      case PushServer::InjectOutcome::stored:
        return hvx::tools::answerAdmin(response, 200, {{"id", id}});
      case PushServer::InjectOutcome::unknownToken:
        return hvx::tools::failAdmin(response, 404, "no such token");
      case PushServer::InjectOutcome::storageFull:
        return hvx::tools::failAdmin(response, 409, "the token holds the most messages it may");
      case PushServer::InjectOutcome::failed:
        return hvx::tools::failAdmin(response, 500, "the message could not be stored");
    }
  });
  http_.get("/admin/frames", [&server](const Request& request, const hvx::ValueDictionary&, Response& response) {
    uint64_t since = 0;
    if (request.has_param("since")) {
      try {
        since = std::stoull(request.get_param_value("since"));
      } catch (const std::exception&) {
        return hvx::tools::failAdmin(response, 400, "\"since\" must be a sequence number");
      }
    }
    hvx::Value::Array frames;
    for (const FrameLog::Entry& entry : server.frames().since(since)) {
      hvx::ValueDictionary shownEntry{{"sequence", entry.sequence},
                                      {"connection", entry.connection},
                                      {"direction", entry.incoming ? "in" : "out"},
                                      {"frame", shown(hvx::Value(entry.frame))}};
      if (entry.token) shownEntry.set("token", hvx::crypto::hexString(*entry.token));
      frames.emplace_back(std::move(shownEntry));
    }
    hvx::tools::answerAdmin(response, 200,
                            {{"frames", hvx::Value(std::move(frames))}, {"last", server.frames().lastSequence()}});
  });
  http_.get("/admin/faults", [&server](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, {{"faults", server.faults()}});
  });
  http_.post("/admin/faults", [&server](const hvx::ValueDictionary& body, Response& response) {
    std::optional<hvx::Data> token = tokenIn(body, response);
    if (!token) return;
    std::string error;
    std::optional<PushFaults> faults = PushFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    server.setFaults(*token, *faults);
    hvx::tools::answerAdmin(response, 200, faults->dictionary());
  });
  http_.post("/admin/disconnect", [&server](const hvx::ValueDictionary& body, Response& response) {
    std::optional<hvx::Data> token = tokenIn(body, response);
    if (!token) return;
    if (!server.disconnect(*token)) return hvx::tools::failAdmin(response, 404, "no device of that token is connected");
    hvx::tools::answerAdmin(response, 200, {});
  });
}

}  // namespace hvx::pushd
