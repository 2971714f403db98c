// Feeds arbitrary datagrams to the UDP relay link's receive path, as the relay server, the
// NAT-discovery server or anyone else could send them: Nexnat answers, channel data and
// prefixed STUN answers. Byte 0: bits 0-1 pick the link's relay state (probing, allocating,
// binding, stopping), bits 2-3 the source (the relay server, the NAT-discovery server, another
// address), bit 4 puts bytes 4-7 of the link's last request (a NAT-discovery probe's
// transaction ID while probing) into the datagram's bytes 4-7 (which the mutator cannot guess); the rest is the datagram. Afterwards
// the clock passes every resend, give-up and refresh. Nothing may crash, and nothing handed up
// is longer than what arrived.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "HVXAgent/relay/udprelay/HVXUDPRelayLink.h"
#include "fuzz/relay/RelayLinksFuzzSocket.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::fuzz::relay::RelayLinksFuzzDelegate;
using hvx::fuzz::relay::RelayLinksFuzzSocket;
using hvx::fuzz::relay::relayLinksFuzzAddress;

// A function-local static lets the exit handler, which captures nothing, reach the path. It is
// first used before that handler is registered, so it is destroyed only after the handler has run.
std::string& udpRelayFuzzDirectory() {
  static std::string directory;
  return directory;
}

// The preferences live in a directory of this process's own, made once and removed at exit.
bool udpRelayFuzzPreferences() {
  // The outcome of the first call is kept: if setup fails, it is not tried again and every later
  // input returns at once.
  static const bool ready = [] {
    char directory[] = "/tmp/hvx-udp-relay-fuzz-XXXXXX";
    // `mkdtemp` writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    if (!mkdtemp(directory)) return false;
    udpRelayFuzzDirectory() = directory;
    std::atexit([] {
      std::error_code ignored;
      // The overload with an error code reports failure without throwing a filesystem error, which
      // would end the process during exit.
      std::filesystem::remove_all(udpRelayFuzzDirectory(), ignored);
    });
    std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(std::string(directory));
    if (!store) return false;
    platform::SharedPreferenceStore::install(store);
    // This is the same address as `nexnat` in the target, so datagrams from that source come from
    // the configured server's address.
    return QLSetDomainValueForKey(platform::kDaemonPreferencesDomain,
                                  hvx::relay::HVXUDPRelayLink::kNexnatServerAddressKey, hvx::Value("127.0.0.9"));
  }();
  return ready;
}

std::shared_ptr<HVXInterfaceAddress> udpRelayFuzzInterface() {
  platform::InterfaceEntry entry;
  entry.name = "lo";
  entry.flags = IFF_UP;
  const sockaddr_in address = relayLinksFuzzAddress("127.0.0.1", 5000);
  entry.address = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, HVXInterfaceAddressFlagExpensive, hvx::Data{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192 || !udpRelayFuzzPreferences()) return 0;
  platform::TestEngine engine;
  const sockaddr_in relay = relayLinksFuzzAddress("127.0.0.1", 3479);
  const sockaddr_in nexnat = relayLinksFuzzAddress("127.0.0.9", 16384);
  const sockaddr_in stranger = relayLinksFuzzAddress("127.0.0.2", 3479);
  auto socket = std::make_shared<RelayLinksFuzzSocket>();
  socket->interfaces = {udpRelayFuzzInterface()};
  auto delegate = std::make_shared<RelayLinksFuzzDelegate>();
  auto link = hvx::relay::HVXUDPRelayLink::initWithDeviceUniqueIDCbuuid(
      [socket](const auto&, const auto&) -> std::shared_ptr<HVXRelayUDPSubLink> { return socket; }, "device", "peer");
  link->setDelegate(delegate);
  const uint32_t callID = 7;
  link->createInviteDataWithParticipantIDCallIDCompletionHandler("participant", &callID, nullptr);
  const int state = data[0] & 3;
  if (state >= 1) {
    link->setRelayLocalAddress(HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&relay)));
    const uint8_t ip[4] = {127, 0, 0, 1};
    link->processRelayRequestResponseWithDictionaryCompletionHandler(
        hvx::ValueDictionary{{"LDXRelayParameter_ConnectionID", hvx::Data(8, 1)},
                             {"LDXRelayParameter_TransactionID", hvx::Data(12, 2)},
                             {"LDXRelayParameter_SelfRelayIP", hvx::Data(ip, ip + 4)},
                             {"LDXRelayParameter_SelfRelayPort", int64_t{3479}},
                             {"LDXRelayParameter_PeerRelayIP", hvx::Data(ip, ip + 4)},
                             {"LDXRelayParameter_PeerRelayPort", int64_t{3479}},
                             {"LDXRelayParameter_Token", hvx::Data(20, 3)}},
        nullptr);
  }
  if (state >= 2) {
    const uint8_t peer[4] = {198, 51, 100, 7};
    link->processRelayUpdateWithDictionary(hvx::ValueDictionary{{"LDXRelayParameter_TransactionID", hvx::Data(12, 4)},
                                                                {"LDXRelayParameter_PeerRelayNatIP", hvx::Data(peer, peer + 4)},
                                                                {"LDXRelayParameter_PeerRelayNatPort", int64_t{6000}},
                                                                {"LDXRelayParameter_Token", hvx::Data(20, 5)}});
  }
  if (state == 3) link->stopLink();
  const int source = (data[0] >> 2) & 3;
  hvx::Data datagram(data + 1, data + size);
  if ((data[0] & 16) && datagram.size() >= 8 && socket->last.size() >= 8) {
    std::memcpy(datagram.data() + 4, socket->last.data() + 4, 4);
  }
  delegate->arrived = datagram.size();
  socket->deliver(datagram.data(), datagram.size(), source == 0 ? relay : source == 1 ? nexnat : stranger);
  engine.runReady();
  engine.advance(hvx::relay::HVXUDPRelayLink::kRefreshInterval + 1);
  link->invalidate();
  engine.runReady();
  return 0;
}
