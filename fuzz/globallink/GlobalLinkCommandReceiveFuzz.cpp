// Feeds arbitrary control commands to a global link's command receiver, with secure control
// messages on or off, as either end, on a relay pair in any state. With a flag the input's last
// 20 bytes are replaced by its correct digest, so that signed input reaches the receivers with
// secure control messages on. Nothing may crash or read outside the buffer.
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;

HVXGlobalLinkSubLinkMaker globalLinkCommandFuzzMaker(hvx::globallink_test::GlobalLinkFakeSubLinks& fakes) {
  return [&fakes](const std::optional<std::string>& device, const std::string& cbuuid,
                  HVXGlobalLinkPacketLengthCallback framing) {
    HVXGlobalLinkSubLinks links = fakes.maker()(device, cbuuid, std::move(framing));
    links.openSocket = [](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
      if (ipVersion != 0) return std::optional<HVXInterfaceAddressList>();
      platform::InterfaceEntry entry;
      entry.name = "en0";
      entry.flags = IFF_UP;
      entry.address = HVXSockAddrWrapper(sa(v4("10.0.0.2", 5000)));
      auto address = HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{2, 0, 0, 0, 0, 1});
      return std::optional<HVXInterfaceAddressList>(HVXInterfaceAddressList{address});
    };
    return links;
  };
}

}  // namespace

static int globalLinkCommandReceiveFuzzOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1100) return 0;
  const uint8_t flags = data[0];
  hvx::globallink_test::GlobalLinkFakeSubLinks fakes;
  auto link = hvx::globallink::HVXGlobalLink::create(std::nullopt, "7A1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                                     globalLinkCommandFuzzMaker(fakes));
  link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})}});
  hvx::ValueDictionary info{{"U", hvx::Value(std::string("request-1"))},
                            {"txsi", hvx::Value(std::string("A1B2C3D4-E5F6-4718-9A0B-1C2D3E4F5061"))},
                            {"txst", hvx::Value(hvx::Data(16, 0xA1))},
                            {"txsk", hvx::Value(hvx::Data(20, 0xB2))},
                            {"txp", hvx::Value(uint64_t{3478})},
                            {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                            {"txpv", hvx::Value(uint64_t{1})},
                            {"IsInitiator", hvx::Value((flags & 1) != 0)}};
  link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr, {});
  if (link->candidatePairs().size() != 1) std::abort();
  const std::shared_ptr<HVXStunCandidatePair> pair = link->candidatePairs().front().second;
  pair->setState((flags >> 4) % 7);
  link->setUseSecureControlMessageForTesting((flags & 2) != 0);
  link->setIsPelluxCallForTesting((flags & 8) != 0);
  link->setEnableSKEForTesting((flags & 8) != 0);

  std::vector<uint8_t> input(data + 1, data + size);
  if ((flags & 4) && input.size() >= 44 && link->controlMessageKey()) {
    const hvx::Data& key = *link->controlMessageKey();
    unsigned int digestLength = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), input.data(), input.size() - 24, digest, &digestLength);
    std::memcpy(input.data() + input.size() - 20, digest, 20);
  }
  // Twice: the second pass meets what the first one changed.
  for (int pass = 0; pass < 2; ++pass) {
    link->_processIncomingIndicationDataLengthCandidatePairToken(input.data(), input.size(), pair->candidatePairToken());
  }
  link->invalidate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int result = 0;
  platform::transportQueue().sync([&] { result = globalLinkCommandReceiveFuzzOne(data, size); });
  return result;
}
