// One session global link in a process of its own, for the tests that put each end in a
// network namespace: its interface is the veth end named on the command line (listed as Wi-Fi
// with the address given), it connects through the relay session given, and it prints what
// happens, one line each, on stdout:
//   "connected"             the relay pair is up
//   "status N"              the connection data's delivery status moved to N
//   "direct LOCAL REMOTE"   a direct pair became the default (its IPv4 addresses)
//   "sent"                  the initiator sent "direct" once the direct pair was the default
//   "received TEXT"         a packet arrived
// It runs until it is killed, or ends with 1 after 20 s (before the namespace child's bound).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace {

// Flushed line by line because stdout is buffered in blocks when it is a pipe: without the flush a
// reader waiting for a line would not see it in time, and the lines still held would be lost when
// the 20-s timer ends the process with _Exit.
void namespaceHostPrint(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Takes the text two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. The bound at + 1 <
// size leaves out a lone last digit, and an empty text gives no bytes.
hvx::Data namespaceHostBytes(const std::string& hex) {
  hvx::Data bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(at, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// A null or non-IPv4 address becomes "-", so that a "direct" line still has its two address words.
std::string namespaceHostAddress(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return "-";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

// Only packets are reported from here. The connect and disconnect callbacks stay empty because
// main polls the link's state and pairs instead.
class NamespaceHostDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // The text is built from pointer and length, since the payload carries no terminating zero:
    // the initiator's packet is the six letters alone.
    namespaceHostPrint("received " + std::string(reinterpret_cast<const char*>(packet->data),
                                                 static_cast<size_t>(packet->length)));
    return true;
  }
};

// The daemon's connection-data controller, printing each delivery status it is given.
class NamespaceHostConnectionData : public ::HVXStunConnectionDataController {
 public:
  std::optional<hvx::Data> dataFromCandidatesToken(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates,
                                                   const std::optional<std::string>& token) override {
    return real_->dataFromCandidatesToken(candidates, token);
  }
  std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidatesFromDataToken(
      const hvx::Data& data, const std::optional<std::string>& token) override {
    return real_->candidatesFromDataToken(data, token);
  }
  uint64_t deliveryStatus(const std::optional<std::string>& token) const override {
    return real_->deliveryStatus(token);
  }
  void setDeliveryStatusStatus(const std::optional<std::string>& token, uint64_t status) override {
    // Compared before the new status is stored, with what real_ holds for that token, so setting
    // the same status again prints nothing. Swapping the two lines would silence every status.
    if (real_->deliveryStatus(token) != status) namespaceHostPrint("status " + std::to_string(status));
    real_->setDeliveryStatusStatus(token, status);
  }
  void removeData(const std::optional<std::string>& token) override { real_->removeData(token); }

 private:
  // Two types share this name: the global one is the interface overridden here, the one in
  // hvx::globallink is the implementation that does the work.
  std::shared_ptr<hvx::globallink::HVXStunConnectionDataController> real_ =
      hvx::globallink::HVXStunConnectionDataController::create();
};

}  // namespace

int main(int argc, char** argv) {
  // The program name and nine arguments. Usage errors end with 2, which keeps them apart from the
  // 1 of a failed link or the time limit.
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: %s ROOT INTERFACE ADDRESS RELAY-ADDRESS SESSION-ID TOKEN-HEX KEY-HEX RELAY-PORT "
                 "initiator|receiver\n",
                 argv[0]);
    return 2;
  }
  const std::string interfaceName = argv[2];
  const std::string address = argv[3];
  // Any other word than "initiator" makes this end the receiver.
  const bool isInitiator = std::string(argv[9]) == "initiator";
  in_addr relay{};
  // if_nametoindex gives 0 when this process's network namespace has no such interface, so a start
  // in the wrong namespace ends here.
  if (if_nametoindex(interfaceName.c_str()) == 0 || inet_pton(AF_INET, argv[4], &relay) != 1) {
    std::fprintf(stderr, "%s: no interface %s or a bad relay address %s\n", argv[0], argv[2], argv[4]);
    return 2;
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::RootDirectory::setCurrent(argv[1]);

  auto provider = std::make_shared<platform::FakeInterfaceProvider>();
  // The link is shown the name "wlan0" but the index of the real veth end. The address and the
  // Wi-Fi entry below are filed under the same "wlan0" and have to change with it.
  provider->addInterface({.name = "wlan0", .index = if_nametoindex(interfaceName.c_str()), .functionalType = 3});
  provider->addAddress("wlan0", address, "255.255.255.0");
  auto store = std::make_shared<platform::StaticNetworkConfigurationStore>();
  hvx::ValueDictionary entity;
  entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
  store->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                  hvx::Value(std::move(entity)));
  hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
  hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store);
  hvx::Instances::installForTesting<::HVXStunConnectionDataController>(std::make_shared<NamespaceHostConnectionData>());

  const std::string sessionID = argv[5];
  std::shared_ptr<hvx::globallink::HVXGlobalLink> link =
      hvx::globallink::HVXGlobalLink::create(std::nullopt, sessionID, hvx::entry::makeGlobalLinkSubLinks);
  if (!link) return 1;
  // Held by main as well, so the delegate lives on through the main loop however the link refers
  // to it.
  auto delegate = std::make_shared<NamespaceHostDelegate>();
  link->setDelegate(delegate);
  const auto* relayBytes = reinterpret_cast<const uint8_t*>(&relay.s_addr);
  // Both ends are given the same session, token, key and relay port; only "U" and "IsInitiator"
  // differ between them.
  const hvx::ValueDictionary info{
      {"U", hvx::Value(std::string(isInitiator ? "allocation-A" : "allocation-B"))},
      {"txsi", hvx::Value(sessionID)},
      {"txst", hvx::Value(namespaceHostBytes(argv[6]))},
      {"txsk", hvx::Value(namespaceHostBytes(argv[7]))},
      {"txp", hvx::Value(static_cast<uint64_t>(std::strtoul(argv[8], nullptr, 10)))},
      {"txip", hvx::Value(hvx::Data(relayBytes, relayBytes + 4))},
      {"txpv", hvx::Value(uint64_t{1})},
      {"IsInitiator", hvx::Value(isInitiator)}};
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (cancelled) return;
    link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})},
                            {HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
    // The completion is ignored: success shows as the "connected" line from the polling below, and
    // failure as its absence until the time limit.
    link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr,
                                                                            [](const std::optional<HVXError>&) {});
  });

  // The link's state is looked at on the transport thread every 50 ms; each event prints once.
  bool connected = false;
  // Both flags only go from false to true, and only the block on the transport thread touches them
  // once the timer runs.
  bool direct = false;
  const std::shared_ptr<platform::Timer> watch = platform::Timer::start(platform::Queue::main(), 0.05, 0.05, [&] {
    HVXTransportThreadAddSyncBlock([&](bool cancelled) {
      if (cancelled) return;
      // Looked at before the pairs, so when both changes fall between two ticks "connected" is
      // still printed before "direct".
      if (!connected && link->state() == HVXLinkStateConnected) {
        connected = true;
        namespaceHostPrint("connected");
      }
      if (direct) return;
      for (const auto& [token, pair] : link->candidatePairs()) {
        // A pair counts only when it is active and not the relay one: a direct pair still being
        // checked and an active relay pair are both passed over.
        if (pair->isRelayStunCandidatePair() || !pair->isActive()) continue;
        // Set before the send, so the packet is tried once. A send that fails prints no "sent" and
        // is not repeated on the next tick.
        direct = true;
        namespaceHostPrint("direct " + namespaceHostAddress(pair->local()->address()) + " " +
                           namespaceHostAddress(pair->remote()->external()));
        if (!isInitiator) return;
        // The payload goes in after the headroom asked for here. memcpy does not touch the
        // packet's length, so it is set by hand to the same six bytes.
        HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXGlobalLinkReceiveHeadroom);
        std::memcpy(packet->data, "direct", 6);
        packet->length = 6;
        if (link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt) ==
            HVXLinkSendResultSuccess) {
          namespaceHostPrint("sent");
        }
        return;
      }
    });
  });
  // _Exit leaves without running destructors or flushing streams, so it ends the process even
  // while the link is busy.
  const std::shared_ptr<platform::Timer> bound =
      platform::Timer::start(platform::Queue::main(), 20, 0, [] { std::_Exit(1); });
  platform::runMainLoop();
  return 0;
}
