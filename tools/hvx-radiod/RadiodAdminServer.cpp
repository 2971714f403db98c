/*
 * Maps admin HTTP requests to calls on the simulator. start() builds the server, registers the
 * routes and only then listens. The GET routes return the simulator's state, while the POST routes
 * check the body, call one simulator operation and answer with the outcome. Malformed input gets
 * 400, and an operation that finds no matching device or connection gets 404. The handlers keep a
 * reference to the simulator, so it must outlive the server.
 */
#include "tools/hvx-radiod/RadiodAdminServer.h"

#include <httplib.h>

#include "tools/common/LoopbackHttp.h"
#include "tools/hvx-radiod/RadioFaults.h"
#include "tools/hvx-radiod/RadioSimulator.h"

namespace hvx::radiod {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

// The string under `key`, or none after answering 400.
std::optional<std::string> text(const hvx::ValueDictionary& body, const char* key, Response& response) {
  // On failure the response is already filled in, so a caller that gets none must return without
  // answering again. A missing key, a value of another type and an empty string are treated alike.
  const hvx::Value* value = body.find(key);
  if (value && value->stringValue() && !value->stringValue()->empty()) return *value->stringValue();
  hvx::tools::failAdmin(response, 400, std::string("\"") + key + "\" must be a string");
  return std::nullopt;
}

}  // namespace

std::unique_ptr<RadiodAdminServer> RadiodAdminServer::start(RadioSimulator& simulator, platform::Queue queue,
                                                            std::string token, uint16_t port, std::string* error) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<RadiodAdminServer> admin(new RadiodAdminServer(simulator, std::move(queue), std::move(token)));
  // Routes are registered before listening, so the first request already finds its handler.
  admin->route();
  // Returning null also destroys the half-started server; the reason stays in `error`.
  if (!admin->http_.listen(port, error)) return nullptr;
  return admin;
}

void RadiodAdminServer::route() {
  // Lets the handlers capture the simulator itself and not `this`. The capture refers to the
  // simulator, not to this local name, so it stays valid after route() returns.
  RadioSimulator& simulator = simulator_;
  http_.get("/admin/status", [&simulator](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, simulator.status());
  });
  http_.get("/admin/devices", [&simulator](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, {{"devices", simulator.devices()}, {"faults", simulator.faults()}});
  });
  http_.get("/admin/faults", [&simulator](const hvx::ValueDictionary&, Response& response) {
    hvx::tools::answerAdmin(response, 200, {{"faults", simulator.faults()}});
  });
  http_.post("/admin/faults", [&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> from = text(body, "from", response);
    if (!from) return;
    std::optional<std::string> to = text(body, "to", response);
    if (!to) return;
    std::string error;
    // Parsed from the same body that carries `from` and `to`, and before the simulator is touched,
    // so a bad fault value changes nothing.
    std::optional<RadioFaults> faults = RadioFaults::fromDictionary(body, &error);
    if (!faults) return hvx::tools::failAdmin(response, 400, error);
    // Sets one direction only: faults from A to B leave B to A as it was, and affecting both takes
    // two requests.
    if (!simulator.setFaults(*from, *to, *faults)) {
      return hvx::tools::failAdmin(response, 400, "\"from\" and \"to\" must be UUIDs");
    }
    // The answer is built from the parsed faults, not from the request body, so it shows what was
    // handed to the simulator.
    hvx::ValueDictionary shown{{"from", *from}, {"to", *to}};
    for (const auto& [key, value] : faults->dictionary()) shown.set(key, value);
    hvx::tools::answerAdmin(response, 200, shown);
  });
  http_.post("/admin/disconnect", [&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> a = text(body, "a", response);
    if (!a) return;
    std::optional<std::string> b = text(body, "b", response);
    if (!b) return;
    if (!simulator.disconnectPair(*a, *b)) {
      return hvx::tools::failAdmin(response, 404, "the two devices share no connection");
    }
    hvx::tools::answerAdmin(response, 200, {});
  });
  http_.post("/admin/power", [&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> device = text(body, "device", response);
    if (!device) return;
    std::optional<std::string> radio = text(body, "radio", response);
    if (!radio) return;
    const hvx::Value* onValue = body.find("on");
    // A missing `on` and one that is not a boolean both end up as none, and the check below
    // answers them with one 400.
    std::optional<bool> on = onValue ? onValue->boolValue() : std::nullopt;
    if (!on || (*radio != "le" && *radio != "classic" && *radio != "all")) {
      return hvx::tools::failAdmin(response, 400, "\"radio\" must be le, classic or all and \"on\" a boolean");
    }
    // The last arm can stand for `all` without a test because every other word was refused above.
    const RadioSimulator::Radio which = *radio == "le"        ? RadioSimulator::Radio::le
                                        : *radio == "classic" ? RadioSimulator::Radio::classic
                                                              : RadioSimulator::Radio::all;
    if (!simulator.setPower(*device, which, *on)) {
      return hvx::tools::failAdmin(response, 404, "no such device is connected");
    }
    hvx::tools::answerAdmin(response, 200, {});
  });
  http_.post("/admin/host", [&simulator](const hvx::ValueDictionary& body, Response& response) {
    std::optional<std::string> device = text(body, "device", response);
    if (!device) return;
    std::optional<std::string> state = text(body, "state", response);
    if (!state) return;
    if (*state != "awake" && *state != "asleep") {
      return hvx::tools::failAdmin(response, 400, "\"state\" must be awake or asleep");
    }
    // Only the two accepted words get this far, so anything but awake means asleep.
    const auto host = *state == "awake" ? platform::radio::RadioHostState::awake : platform::radio::RadioHostState::asleep;
    if (!simulator.setHostState(*device, host)) {
      return hvx::tools::failAdmin(response, 404, "no such device is connected");
    }
    hvx::tools::answerAdmin(response, 200, {});
  });
}

}  // namespace hvx::radiod
