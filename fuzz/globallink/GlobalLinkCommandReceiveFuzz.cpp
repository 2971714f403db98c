// Feeds arbitrary control commands to a global link's command receiver, with secure control
// messages on or off, as either end, on a relay pair in any state. With a flag the input's last
// 20 bytes are replaced by its correct digest, so that signed input reaches the receivers with
// secure control messages on. Nothing may crash or read outside the buffer.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "fuzz/globallink/GlobalLinkFuzzRelayPair.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

// What one input touches, made for it and gone with it, so that what it leaves behind shows as a
// leak. The link lives on the transport thread.
struct CommandReceiveFuzzRun {
  hvx::globallink_test::GlobalLinkFakeSubLinks fakes;
  std::shared_ptr<hvx::globallink::HVXGlobalLink> link;
};

}  // namespace

static void globalLinkCommandReceiveFuzzOne(CommandReceiveFuzzRun& run, const uint8_t* data, size_t size) {
  const uint8_t flags = data[0];
  hvx::globallink_test::GlobalLinkFakeSubLinks& fakes = run.fakes;
  auto link = run.link = hvx::globallink::HVXGlobalLink::create(std::nullopt, "7A1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                                     hvx::globallink_fuzz::oneIPv4InterfaceMaker(fakes));
  link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})}});
  const hvx::ValueDictionary info = hvx::globallink_fuzz::oneRelaySessionInfo((flags & 1) != 0);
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
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1100) return 0;
  platform::TestEngine engine;
  CommandReceiveFuzzRun run;
  platform::transportQueue().sync([&] { globalLinkCommandReceiveFuzzOne(run, data, size); });
  // Past every timer the commands armed: resends, the saved commands, the session-connected wait,
  // the activity check.
  engine.advance(60);
  platform::transportQueue().sync([&] { run.link->invalidate(); });
  engine.runReady();
  return 0;
}
