#include "tools/hvx-radiod/RadiodAdminServer.h"

#include <httplib.h>

#include "tools/common/AdminProtocol.h"
#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-radiod/RadioFaults.h"
#include "tools/hvx-radiod/RadioSimulator.h"

namespace hvx::radiod {
namespace {

using hvx::tools::AdminProtocol;
using Request = httplib::Request;
using Response = httplib::Response;

constexpr auto answer = hvx::tools::answerAdmin;
constexpr auto fail = hvx::tools::failAdmin;

// The string under `key`, or none after answering 400.
std::optional<std::string> text(const hvx::ValueDictionary& body, const char* key, Response& response) {
  const hvx::Value* value = body.find(key);
  if (value && value->stringValue() && !value->stringValue()->empty()) return *value->stringValue();
  fail(response, 400, std::string("\"") + key + "\" must be a string");
  return std::nullopt;
}

}  // namespace

std::unique_ptr<RadiodAdminServer> RadiodAdminServer::start(RadioSimulator& simulator, platform::Queue queue,
                                                            std::string token, uint16_t port, std::string* error) {
  std::unique_ptr<RadiodAdminServer> admin(new RadiodAdminServer());
  admin->simulator_ = &simulator;
  admin->queue_ = std::move(queue);
  admin->token_ = std::move(token);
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

RadiodAdminServer::~RadiodAdminServer() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void RadiodAdminServer::route() {
  auto guarded = [this](auto handler) {
    return [this, handler](const Request& request, Response& response) {
      if (!AdminProtocol::authorized(request.get_header_value("Authorization"), token_)) {
        return fail(response, 401, "the admin token is missing or wrong");
      }
      std::string error;
      std::optional<hvx::ValueDictionary> body = AdminProtocol::decode(request.body, &error);
      if (!body) return fail(response, 400, error);
      queue_.sync([&] { handler(*body, response); });
    };
  };
  RadioSimulator& simulator = *simulator_;
  http_->Get("/admin/status", guarded([&simulator](const hvx::ValueDictionary&, Response& response) {
    answer(response, 200, simulator.status());
  }));
  http_->Get("/admin/devices", guarded([&simulator](const hvx::ValueDictionary&, Response& response) {
    answer(response, 200, {{"devices", simulator.devices()}, {"faults", simulator.faults()}});
  }));
  http_->Get("/admin/faults", guarded([&simulator](const hvx::ValueDictionary&, Response& response) {
    answer(response, 200, {{"faults", simulator.faults()}});
  }));
  http_->Post("/admin/faults", guarded([&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> from = text(body, "from", response);
    if (!from) return;
    std::optional<std::string> to = text(body, "to", response);
    if (!to) return;
    std::string error;
    std::optional<RadioFaults> faults = RadioFaults::fromDictionary(body, &error);
    if (!faults) return fail(response, 400, error);
    if (!simulator.setFaults(*from, *to, *faults)) return fail(response, 400, "\"from\" and \"to\" must be UUIDs");
    hvx::ValueDictionary shown{{"from", *from}, {"to", *to}};
    for (const auto& [key, value] : faults->dictionary()) shown.set(key, value);
    answer(response, 200, shown);
  }));
  http_->Post("/admin/disconnect", guarded([&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> a = text(body, "a", response);
    if (!a) return;
    std::optional<std::string> b = text(body, "b", response);
    if (!b) return;
    if (!simulator.disconnectPair(*a, *b)) return fail(response, 404, "the two devices share no connection");
    answer(response, 200, {});
  }));
  http_->Post("/admin/power", guarded([&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> device = text(body, "device", response);
    if (!device) return;
    std::optional<std::string> radio = text(body, "radio", response);
    if (!radio) return;
    const hvx::Value* onValue = body.find("on");
    std::optional<bool> on = onValue ? onValue->boolValue() : std::nullopt;
    if (!on || (*radio != "le" && *radio != "classic" && *radio != "all")) {
      return fail(response, 400, "\"radio\" must be le, classic or all and \"on\" a boolean");
    }
    const RadioSimulator::Radio which = *radio == "le"        ? RadioSimulator::Radio::le
                                        : *radio == "classic" ? RadioSimulator::Radio::classic
                                                              : RadioSimulator::Radio::all;
    if (!simulator.setPower(*device, which, *on)) return fail(response, 404, "no such device is connected");
    answer(response, 200, {});
  }));
  http_->Post("/admin/host", guarded([&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> device = text(body, "device", response);
    if (!device) return;
    std::optional<std::string> state = text(body, "state", response);
    if (!state) return;
    if (*state != "awake" && *state != "asleep") return fail(response, 400, "\"state\" must be awake or asleep");
    const auto host = *state == "awake" ? platform::radio::RadioHostState::awake : platform::radio::RadioHostState::asleep;
    if (!simulator.setHostState(*device, host)) return fail(response, 404, "no such device is connected");
    answer(response, 200, {});
  }));
}

}  // namespace hvx::radiod
