#include "HVXAgent/entry/RelayTestControlCommands.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/entry/RelayLinksSubLinkAdapter.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"

namespace hvx::entry {

namespace {

constexpr hvx::LogHandle kRelayTestControlLog = OSLogHandleForTransportCategory("UDPRelayLink");

// The relay test's side of its link: once the channel is bound the link sends its test data
// (every 10 s); the peer's test data that arrives is counted for "state". Connects on the main
// queue, packets on the transport thread. It knows its relay link itself (held weakly: the link
// holds its delegate), so the link it is told of needs no cast.
class RelayTestControlLinkDelegate final : public HVXLinkDelegate {
 public:
  explicit RelayTestControlLinkDelegate(const std::shared_ptr<hvx::relay::HVXUDPRelayLink>& link) : link_(link) {}
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID&,
                                             const OptionalID&) override {
    QLLog(kRelayTestControlLog, "Relay test channel bound, sending test data");
    std::shared_ptr<hvx::relay::HVXUDPRelayLink> relayLink = link_.lock();
    if (relayLink && link.get() == static_cast<HVXLink*>(relayLink.get())) relayLink->sendTestData();
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {
    QLLog(kRelayTestControlLog, "Relay test link disconnected");
  }
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    if (packet && packet->length >= 2 && packet->data[0] == 0xDA && packet->data[1] == 0x07) ++testDataReceived;
    return true;
  }
  std::atomic<uint64_t> testDataReceived{0};

 private:
  const std::weak_ptr<hvx::relay::HVXUDPRelayLink> link_;
};

// The link of the last "relay-test start" and its delegate, kept for stop and state.
struct RelayTestControlHeld {
  std::shared_ptr<hvx::relay::HVXUDPRelayLink> link;
  std::shared_ptr<RelayTestControlLinkDelegate> delegate;
};
RelayTestControlHeld& relayTestControlHeld() {
  static RelayTestControlHeld held;
  return held;
}

// Needs a held link: the pointer is used unchecked, and the command handler turns away a state
// request when there is none. The delegate may be null, which gives a count of 0.
std::string relayTestControlState(const RelayTestControlHeld& held) {
  hvx::ValueDictionary stats = held.link->copyLinkStatsDict();
  std::string text = "relay state " + std::to_string(held.link->relayState());
  text += "\nconference " + held.link->conferenceID().value_or("(none)");
  for (const char* key : {"packetsSent", "packetsReceived", "bytesSent", "bytesReceived"}) {
    const hvx::Value* value = stats.find(key);
    // A statistic that is absent or not an integer prints as 0, so the four lines appear in every
    // report, for example "packetsSent 0".
    text += std::string("\n") + key + " " + std::to_string(value ? value->int64Value().value_or(0) : 0);
  }
  text += "\ntestDataReceived " + std::to_string(held.delegate ? held.delegate->testDataReceived.load() : 0);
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
                  RelayTestControlHeld& held = relayTestControlHeld();
                  std::shared_ptr<hvx::relay::HVXUDPRelayLink>& link = held.link;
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
                    held.delegate = std::make_shared<RelayTestControlLinkDelegate>(link);
                    link->setDelegate(held.delegate);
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
                  responder.succeed(hvx::Value(relayTestControlState(held)));
                }});
}

}  // namespace hvx::entry
