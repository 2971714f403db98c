/*
 * Runs a push server program as a child process with a temporary state directory, and drives it
 * through its admin interface. A start counts as done once the server has printed its admin port
 * and its ports can be read from the state directory; those ports then serve the client
 * configuration and a restart. The remaining calls each send one admin request and turn the reply
 * into a plain value, with an empty result or false when it is not as expected. A successful start
 * therefore has to come first.
 */
#include "tests/support/PushServerProcess.h"

#include "platform/crypto/Hex.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/strings/HexData.h"
#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::test {

std::string pushTokenHex(const hvx::Data& token) { return hvx::crypto::hexString(token); }

PushServerProcess::PushServerProcess(std::string program, std::vector<std::string> arguments,
                                     const char* stateParent)
    : program_(std::move(program)), arguments_(std::move(arguments)), state_("hvx-pushd", stateParent) {}

bool PushServerProcess::start() {
  if (state_.path().empty()) return false;
  std::vector<std::string> all{program_, "--state", stateDirectory().string()};
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  // Empty until restartOnSamePorts fills it; from then on each start asks for those same ports.
  all.insert(all.end(), portArguments_.begin(), portArguments_.end());
  return launch(all, state_.path() / "hvx-pushd.log", [&](const std::vector<std::string>& lines) {
    // The printed line alone is not enough: both numbers come from the state directory, and until
    // they can be read there the server does not count as ready.
    std::optional<hvx::pushd::StateDirectory::Ports> ports = hvx::pushd::StateDirectory::readPorts(stateDirectory());
    for (const std::string& line : lines) {
      if (line.rfind("admin-port=", 0) == 0 && ports) {
        pushPort_ = ports->push;
        adminPort_ = ports->admin;
        return true;
      }
    }
    return false;
  });
}

bool PushServerProcess::restartOnSamePorts() {
  // A running server still holds its ports, and a push port of 0 means that no start has succeeded
  // yet, so there is nothing to return to.
  if (running() || pushPort_ == 0) return false;
  // With ports 41000 and 41001 this gives `--port 41000 --admin-port 41001`.
  portArguments_ = {"--port", std::to_string(pushPort_), "--admin-port", std::to_string(adminPort_)};
  // A freed port can be taken for a moment by an outgoing connection of another test on this
  // machine (ports are handed out from the same range); the server then exits at once, and a
  // few more starts get it back once that connection is gone.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (start()) return true;
    // Clears away what is left of the failed attempt before the next one launches.
    kill9();
  }
  return false;
}

bool PushServerProcess::writeRootConfiguration(const std::filesystem::path& root) const {
  std::error_code ec;
  std::filesystem::create_directories(root / "conf", ec);
  // Uses the port learned by start, so write the configuration after the server is up.
  hvx::ValueDictionary conf{{"host", "127.0.0.1"}, {"port", static_cast<int64_t>(pushPort_)}};
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(conf));
  if (!encoded) return false;
  writeFile(root / "conf" / "push-server.plist", *encoded.bytes);
  return true;
}

// Builds a client anew on each call from the state directory as it is then, so a restart needs no
// refresh here. Callers get a client even when that fails, and see the trouble in the reply.
hvx::pushd::AdminClient PushServerProcess::admin() const {
  std::string error;
  std::optional<hvx::pushd::AdminClient> client =
      hvx::pushd::AdminClient::forStateDirectory(stateDirectory(), &error);
  return client ? *client : hvx::pushd::AdminClient(adminPort_, "");
}

std::optional<hvx::Data> PushServerProcess::registerToken() const {
  hvx::pushd::AdminClient::Reply reply = admin().post("/admin/tokens", {});
  const hvx::Value* token = reply.body.find("token");
  // The checks run left to right, so `token` is known to be there before its type is asked for.
  if (!reply.ok() || !token || !token->stringValue()) return std::nullopt;
  return PXDataFromHexString(*token->stringValue());
}

// A reply without a device array gives an empty one, the same as a server with no devices.
hvx::Value::Array PushServerProcess::devices() const {
  hvx::pushd::AdminClient::Reply reply = admin().get("/admin/devices");
  return reply.body.find("devices") && reply.body.find("devices")->arrayValue() ? *reply.body.find("devices")->arrayValue()
                                                                               : hvx::Value::Array();
}

// Fetches the list afresh and returns the first entry whose token matches in hex form.
std::optional<hvx::ValueDictionary> PushServerProcess::device(const hvx::Data& token) const {
  for (const hvx::Value& entry : devices()) {
    if (entry.get<std::string>("token") == pushTokenHex(token)) return *entry.dictionaryValue();
  }
  return std::nullopt;
}

// With a token, asks for that token's messages; without one, sends no filter. Hex digits need no
// escaping in the query.
hvx::Value::Array PushServerProcess::storedMessages(const std::optional<hvx::Data>& token) const {
  hvx::pushd::AdminClient::Reply reply =
      admin().get(token ? "/admin/stored?token=" + pushTokenHex(*token) : std::string("/admin/stored"));
  const hvx::Value* messages = reply.body.find("messages");
  return messages && messages->arrayValue() ? *messages->arrayValue() : hvx::Value::Array();
}

std::optional<int64_t> PushServerProcess::inject(const hvx::Data& token, const std::string& topic,
                                                 hvx::ValueDictionary message) const {
  hvx::pushd::AdminClient::Reply reply =
      admin().post("/admin/push", {{"token", pushTokenHex(token)}, {"topic", topic}, {"message", std::move(message)}});
  if (!reply.ok()) return std::nullopt;
  // The body is wrapped in a Value to use its typed lookup, so a reply lacking an integer id gives
  // none.
  return hvx::Value(reply.body).get<int64_t>("id");
}

// `faults` is taken by value, so adding the token leaves the caller's dictionary unchanged.
bool PushServerProcess::setFaults(const hvx::Data& token, hvx::ValueDictionary faults) const {
  faults.set("token", pushTokenHex(token));
  return admin().post("/admin/faults", faults).ok();
}

bool PushServerProcess::disconnect(const hvx::Data& token) const {
  return admin().post("/admin/disconnect", {{"token", pushTokenHex(token)}}).ok();
}

}  // namespace hvx::test
