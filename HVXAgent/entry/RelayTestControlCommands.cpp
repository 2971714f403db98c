#include "HVXAgent/entry/RelayTestControlCommands.h"

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/entry/RelayLinksSubLinkAdapter.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"

namespace hvx::entry {

namespace {

// The link of the last "relay-test start", kept for stop and state.
std::shared_ptr<hvx::relay::HVXUDPRelayLink>& relayTestControlLink() {
  static std::shared_ptr<hvx::relay::HVXUDPRelayLink> link;
  return link;
}

std::string relayTestControlState(const hvx::relay::HVXUDPRelayLink& link) {
  hvx::ValueDictionary stats = const_cast<hvx::relay::HVXUDPRelayLink&>(link).copyLinkStatsDict();
  std::string text = "relay state " + std::to_string(link.relayState());
  text += "\nconference " + link.conferenceID().value_or("(none)");
  for (const char* key : {"packetsSent", "packetsReceived", "bytesSent", "bytesReceived"}) {
    const hvx::Value* value = stats.find(key);
    text += std::string("\n") + key + " " + std::to_string(value ? value->int64Value().value_or(0) : 0);
  }
  return text + "\n";
}

}  // namespace

void addRelayTestControlCommands(platform::ControlCommandRegistry& registry) {
  registry.add({"relay-test", "relay-test start|stop|state",
                "start or stop the relay test with the remote party, or print its relay link's state",
                [](const platform::ControlRequest& request, platform::ControlResponder responder) {
                  const auto& arguments = request.arguments();
                  if (arguments.size() != 1 ||
                      (arguments[0] != "start" && arguments[0] != "stop" && arguments[0] != "state")) {
                    responder.fail("usage: relay-test start|stop|state");
                    return;
                  }
                  if (!QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "HVXRelayTestEnabled")) {
                    responder.fail("relay testing is off (HVXRelayTestEnabled)");
                    return;
                  }
                  std::shared_ptr<hvx::relay::HVXUDPRelayLink>& link = relayTestControlLink();
                  const std::string& verb = arguments[0];
                  if (verb == "start") {
                    const std::optional<hvx::Value> remote =
                        QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty");
                    const std::string* party = remote ? remote->stringValue() : nullptr;
                    if (!party || party->empty()) {
                      responder.fail("no remote party (HVXInvitationRemoteParty)");
                      return;
                    }
                    std::shared_ptr<hvx::relay::HVXUDPRelayLink> made = makeUDPRelayLinkOverUDPLink(*party, *party);
                    if (!made) {
                      responder.fail("the relay link could not open its socket");
                      return;
                    }
                    if (link && link->relayState() < hvx::relay::HVXUDPRelayLink::kRelayStopping) link->stopRelayTest();
                    link = made;
                    link->startRelayTest();
                    responder.succeed(hvx::Value(std::string("relay test started")));
                    return;
                  }
                  if (!link) {
                    responder.fail("no relay test was started");
                    return;
                  }
                  if (verb == "stop") {
                    link->stopRelayTest();
                    link->stopLink();
                    responder.succeed(hvx::Value(std::string("relay test stopped")));
                    return;
                  }
                  responder.succeed(hvx::Value(relayTestControlState(*link)));
                }});
}

}  // namespace hvx::entry
