#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/support/wirelink/WireLinkManager.h"

// One controller on the test engine with a recording wire, and a device record on a fake
// interface holding plain, encrypted and compressed flows of both protocols (local ports 1000 and
// up, each flow's remote port one above), made anew for each input. A target either shares one
// world for the run (shared(), the record made anew by reset()) or makes a world per input.
namespace hvx::fuzz {

// One string serves as the wire's peer, the record's cbuuid and the key the record is registered
// under; the incoming target passes it as the device token too, so these must stay equal.
inline constexpr const char* kTunnelFuzzPeer = "fuzz-peer";

class TunnelPathFuzzWorld {
 public:
  static TunnelPathFuzzWorld& shared() {
    static TunnelPathFuzzWorld* world = new TunnelPathFuzzWorld();
    return *world;
  }
  TunnelPathFuzzWorld() {
    hvx::fuzz::prepareProcess();
    engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue, as in the daemon
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    dependencies.makeLinkManager = wire->maker();
    dependencies.isInternalInstall = [] { return true; };
    controller = hvx::tunnel::UTunController::create(std::move(dependencies));
    wire->setRecordsSent(false);
    for (size_t i = 0; i < material_.size(); ++i) material_[i] = static_cast<uint8_t>(i * 11 + 5);
  }
  TunnelPathFuzzWorld(const TunnelPathFuzzWorld&) = delete;
  TunnelPathFuzzWorld& operator=(const TunnelPathFuzzWorld&) = delete;

  // A fresh record with the flows; the interface's written packets start empty.
  HVXDeviceConnectionInfo& reset() {
    vif = std::make_shared<platform::FakeVirtualInterface>("utun7", 7);
    record = HVXDeviceConnectionInfo::init();
    record->cbuuid = kTunnelFuzzPeer;
    record->vifRef = vif;
    record->vifName = vif->name();
    record->localSA = address("fe80::1", 0);
    record->remoteSA = address("fe80::2", 0);
    // The arguments after the port are tcpStarted, cid and ssrc, where 0 leaves compression or
    // encryption out. Flow 1400 is only compressed, 1500 is both compressed and encrypted, and the
    // IDs 4 and 300 cover one that fits a byte and one that does not.
    addFlow(IPPROTO_UDP, 1000, false, 0, 0);
    addFlow(IPPROTO_TCP, 1100, false, 0, 0);
    addFlow(IPPROTO_UDP, 1200, true, 0, 0x01020304);
    addFlow(IPPROTO_TCP, 1300, true, 0, 0x05060708);
    addFlow(IPPROTO_UDP, 1400, false, 4, 0);
    addFlow(IPPROTO_TCP, 1500, true, 300, 0x090A0B0C);
    controller->setDeviceConnectionInfoForTesting(kTunnelFuzzPeer, record);
    wire->clearSent();
    return *record;
  }

  platform::TestEngine engine;
  std::shared_ptr<hvx::test::WireLinkManager> wire =
      std::make_shared<hvx::test::WireLinkManager>(hvx::UniqueFd(), kTunnelFuzzPeer);
  std::shared_ptr<hvx::tunnel::UTunController> controller;
  std::shared_ptr<platform::FakeVirtualInterface> vif;
  std::shared_ptr<HVXDeviceConnectionInfo> record;

 private:
  static HVXSockAddrWrapper address(const char* text, uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &sa.sin6_addr);
    return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&sa));
  }

  // A flow from `local` to local + 1; with `ssrc` it is encrypted (receiving with that SSRC,
  // sending with ssrc + 1), with `cid` it compresses both ways with that ID.
  void addFlow(int32_t protocol, uint16_t local, bool tcpStarted, uint16_t cid, uint32_t ssrc) {
    const uint16_t remote = static_cast<uint16_t>(local + 1);
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "fuzz", std::to_string(local));
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, protocol, false);
    flow->addressPair = HVXSockAddrWrapperPair(address("fe80::1", local), address("fe80::2", remote));
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(local, remote);
    // Set whatever the protocol is: the UDP flow on 1200 gets the flag too.
    if (tcpStarted) flow->stateFlags |= kHVXConnectionReceivedPacket;
    if (cid) {
      HVXHCContext* out = nullptr;
      HVXHCContext* in = nullptr;
      HVXHC_CreateContext(&out, static_cast<uint8_t>(protocol), cid, local, remote, 0, 0);
      // Ports are swapped because the peer's packets come from its own port: flow 1400 sends 1400
      // to 1401 and receives 1401 to 1400.
      HVXHC_CreateContext(&in, static_cast<uint8_t>(protocol), cid, remote, local, 0, 0);
      flow->compressionInfo().setLocalContext(out);
      flow->compressionInfo().setRemoteContext(in);
      flow->compressionInfo().localCID = flow->compressionInfo().remoteCID = cid;
      flow->compressionInfo().state = 2;
    }
    if (ssrc) {
      HVXSRTPSetup(flow->encryptionState(), material_.data(), material_.size(), 1, ssrc + 1, 0, ssrc, 0, 1);
      flow->encryptionEnabled = true;
      flow->SSRCSend = ssrc + 1;
      flow->SSRCRecv = ssrc;
      // Only the receiving SSRC is entered: flow 1200 is found under 0x01020304, not under its
      // sending 0x01020305.
      SimpleUInt32ToObjectTable_SetObjectForKey(&record->incomingEncryptionTableBySSRC(), ssrc, flow);
    }
    record->connectionsByID()[std::to_string(local)] = flow;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
  }

  // Sized before the constructor body runs, so the loop there fills the full length.
  std::vector<uint8_t> material_ = std::vector<uint8_t>(kHVXSRTPKeyMaterialLength);
};

}  // namespace hvx::fuzz
