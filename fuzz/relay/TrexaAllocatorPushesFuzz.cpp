// Feeds a sequence of relay-topic pushes to one live relay allocator: the input is records of a
// control byte, a two-byte length and that many bytes of a binary property list. The control byte
// may first send a request for the session (so that responses find an initiator record), accept
// the recipient side, record an accepting token, invalidate the session, or let minutes pass.
// Each dictionary is parsed on its own (IDs and addresses that are kept have their fixed
// lengths) and handed to the allocator as the push handler would; whatever arrives, a session
// is only ever connected with every required session-info key.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/relay/allocator/HVXTrexaAllocateMessage.h"
#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "HVXAgent/relay/api/HVXTrexaAllocationTarget.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/instances/Instances.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr const char* kAllocatorFuzzSessionID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

class AllocatorFuzzSession final : public HVXTrexaAllocationTarget::Session {
 public:
  void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& info) override {
    for (const char* key : {"U", "qids", "txp", "txip", "txst", "txsi", "txsk", "IsInitiator"}) {
      if (!info.contains(key)) std::abort();
    }
  }
  void setAcceptedRelaySession(const std::string&) override {}
};

// The one session the allocations may reach; the default paired device's go nowhere.
class AllocatorFuzzTarget final : public HVXTrexaAllocationTarget {
 public:
  std::shared_ptr<Session> sessionWithUniqueID(const std::string& id) override {
    return id == kAllocatorFuzzSessionID ? session : nullptr;
  }
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) override {}
  std::shared_ptr<Session> session = std::make_shared<AllocatorFuzzSession>();
};

void allocatorFuzzCheckParsed(const hvx::ValueDictionary& payload) {
  std::shared_ptr<hvx::relay::HVXTrexaAllocateMessage> parsed =
      hvx::relay::HVXTrexaAllocateMessage::initWithDictionary(payload);
  if (parsed->requestID && (parsed->requestID->size() != 16 || !parsed->requestIDStr)) std::abort();
  if (parsed->HVXSessionID && parsed->HVXSessionID->size() != 16) std::abort();
  if (parsed->relaySessionID && parsed->relaySessionID->size() != 16) std::abort();
  if (parsed->relayIP && parsed->relayIP->size() != 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess() || size > 65536) return 0;
  platform::TestEngine engine;
  {
    std::shared_ptr<hvx::relay::HVXTrexaAllocator> allocator =
        hvx::relay::HVXTrexaAllocator::create(std::make_shared<AllocatorFuzzTarget>());
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t control = data[at];
      const size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
      at += 3;
      if (length > size - at) break;
      const std::span<const uint8_t> bytes(data + at, length);
      at += length;
      if (control & 0x01) {
        hvx::Value::Array destinations{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(hvx::Data{control})}})};
        allocator->_setupAllocationFromURISessionIDOptionsConnectReadyHandler(destinations, "mailto:a@example.com",
                                                                             kAllocatorFuzzSessionID, {}, nullptr);
      }
      if (control & 0x02) allocator->requestAllocationForRecipient(std::string(kAllocatorFuzzSessionID));
      if (control & 0x04) {
        allocator->setInitiatorsAcceptedTokenPushToken(std::string(kAllocatorFuzzSessionID), hvx::Data{control});
      }
      if (control & 0x08) allocator->invalidateSession(kAllocatorFuzzSessionID);
      hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
      if (decoded && decoded.value->dictionaryValue()) {
        const hvx::ValueDictionary& payload = *decoded.value->dictionaryValue();
        allocatorFuzzCheckParsed(payload);
        allocator->handlerDidReceiveMessageForTopicFromIDMessageContext(nullptr, payload, "com.vexlo.hvx.trexa",
                                                                        std::nullopt, {});
      }
      engine.runReady();
      if (control & 0x10) engine.advance((control >> 5) * 60.0 + 1.0);
    }
    engine.advance(25 * 3600.0);
  }
  hvx::Instances::resetForTesting();
  return 0;
}
