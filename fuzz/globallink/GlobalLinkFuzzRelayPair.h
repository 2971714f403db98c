/*
 * Supplies the two inputs a target needs to bring a link up to one waiting relay pair without
 * opening a real socket. The maker goes to the link when it is created and wraps the fakes' own
 * maker, replacing just the socket-opening hook; the session info goes to the connect call after
 * the link has started.
 */
#pragma once

// The set-up the global-link fuzz targets share: fake sub-links whose IPv4 socket opens on one
// interface ("en0", 10.0.0.2:5000), and the session info of one relay allocation at
// 127.0.0.1:3478, which makes the link's one relay candidate pair.

#include <net/if.h>

#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace hvx::globallink_fuzz {

// The returned maker keeps a reference to `fakes`, so that object must outlive every call the link
// makes to it.
inline HVXGlobalLinkSubLinkMaker oneIPv4InterfaceMaker(hvx::globallink_test::GlobalLinkFakeSubLinks& fakes) {
  return [&fakes](const std::optional<std::string>& device, const std::string& cbuuid,
                  HVXGlobalLinkPacketLengthCallback framing) {
    HVXGlobalLinkSubLinks links = fakes.maker()(device, cbuuid, std::move(framing));
    links.openSocket = [](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
      // Only version 0 gets an address list; for any other version the hook returns nullopt, so no
      // second local address can add another pair.
      if (ipVersion != 0) return std::optional<HVXInterfaceAddressList>();
      platform::InterfaceEntry entry;
      entry.name = "en0";
      entry.flags = IFF_UP;
      entry.address = HVXSockAddrWrapper(hvx::globallink_test::sa(hvx::globallink_test::v4("10.0.0.2", 5000)));
      auto address = HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{2, 0, 0, 0, 0, 1});
      return std::optional<HVXInterfaceAddressList>(HVXInterfaceAddressList{address});
    };
    return links;
  };
}

inline hvx::ValueDictionary oneRelaySessionInfo(bool isInitiator) {
  // All values are constants except the initiator flag, so a given fuzz input replays identically.
  return {{"U", hvx::Value(std::string("request-1"))},
          {"txsi", hvx::Value(std::string("A1B2C3D4-E5F6-4718-9A0B-1C2D3E4F5061"))},
          {"txst", hvx::Value(hvx::Data(16, 0xA1))},
          {"txsk", hvx::Value(hvx::Data(20, 0xB2))},
          {"txp", hvx::Value(uint64_t{3478})},
          {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
          {"txpv", hvx::Value(uint64_t{1})},
          {"IsInitiator", hvx::Value(isInitiator)}};
}

}  // namespace hvx::globallink_fuzz
