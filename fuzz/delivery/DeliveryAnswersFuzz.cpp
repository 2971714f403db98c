// Feeds what a peer sends back on the delivery controller's road to what reads it; the first
// byte picks the reader, the rest is what it reads.
//
// Reader 0: the attachment store's answer to an upload, read by the transfer service and turned
// into the pointer a destination decrypts. Every value kept must be within the reader's bounds,
// and the pointer must hold exactly the values kept and survive its own encoding.
//
// Reader 1: the push server's answers to one send of the controller to six devices of two URIs,
// packed three chunks of two: a binary property-list dictionary {"answers": [{"c": chunk, "t":
// device (integer) or any token (data), "r": code}], "results": [chunk's result code, or
// anything else for a lost connection], "accepted": [bool per chunk]}, applied as the push
// delivery applies them. Whatever they say, the send reports exactly one final result, nothing
// after it, and leaves no queued record.
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/AttachmentPointer.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/instances/Instances.h"
#include "platform/messaging/QJCoding.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/transferservices/UploadAnswer.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedEncryption.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedPeerLookup.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedPushDelivery.h"

namespace {

using hvx::Value;

void checkBounded(const std::optional<std::string>& text) {
  if (text && (text->empty() || text->size() > platform::kMaxUploadAnswerStringBytes)) std::abort();
}

void readUploadAnswer(std::span<const uint8_t> bytes) {
  std::optional<QLTransferUploadResult> answer = platform::readUploadAnswer(bytes);
  if (!answer) return;
  if (bytes.size() > platform::kMaxUploadAnswerBytes) std::abort();
  checkBounded(answer->owner);
  checkBounded(answer->url);
  checkBounded(answer->signatureHex);
  if (!answer->url || !(answer->url->starts_with("http://") || answer->url->starts_with("https://"))) std::abort();
  if (answer->signatureHex && answer->signatureHex->size() % 2 != 0) std::abort();

  const hvx::ValueDictionary pointer = hvx::delivery::attachmentPointerDictionary(*answer);
  if (pointer.size() != size_t{answer->owner.has_value()} + 1 + size_t{answer->signatureHex.has_value()}) std::abort();
  // Strings the reader kept may still be text the encoder refuses (not UTF-8): then the
  // controller has nothing to send, which must not be mistaken for an empty pointer.
  std::optional<hvx::Data> encoded = QJEncodeDictionary(pointer);
  if (!encoded) return;
  std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(*encoded);
  if (!decoded || *decoded != pointer) std::abort();
}

const std::vector<std::string>& uris() {
  static const std::vector<std::string> both{"mailto:alice@example.com", "tel:+15550100"};
  return both;
}
hvx::Data tokenOf(size_t device) { return hvx::Data(32, static_cast<uint8_t>(device + 1)); }

void answerOneSend(std::span<const uint8_t> bytes) {
  const hvx::fuzz::Answer read = hvx::fuzz::readAnswer(bytes);
  const hvx::ValueDictionary* script = read.dictionary();
  if (!script) return;
  const Value input(*script);

  platform::TestEngine engine;
  auto peers = std::make_shared<hvx::test::ScriptedPeerLookup>();
  auto encryption = std::make_shared<hvx::test::ScriptedEncryption>();
  auto delivery = std::make_shared<hvx::test::ScriptedPushDelivery>();
  auto handler = std::make_shared<HVXPushHandler>("com.vexlo.halvixd.vps.fuzz");
  hvx::Instances::installForTesting<::HVXPeerIDManager>(peers);
  hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);
  handler->setConnected(true);
  for (size_t u = 0; u < uris().size(); ++u) {
    std::vector<hvx::test::ScriptedPeerLookup::Device> devices;
    for (size_t d = 0; d < 3; ++d) {
      devices.push_back({tokenOf(u * 3 + d), hvx::Data(20, 0x80), hvx::Date{platform::Clock::now() + 3600}});
    }
    peers->setDevices(uris()[u], std::move(devices));
  }
  engine.runReady();

  size_t finals = 0;
  bool reportAfterFinal = false;
  {
    hvx::delivery::HVXDeliveryController::Options options;
    options.messageDelivery = delivery;
    options.pushHandler = handler;
    options.networkManager = QLMobileNetworkManager::sharedInstance();
    options.transfers = [] { return std::shared_ptr<QLTransferServicesController>(); };
    options.maxTimeout = [](const std::string&) { return std::optional<uint64_t>(); };
    options.forceAttachments = [] { return false; };
    std::shared_ptr<hvx::delivery::HVXDeliveryController> controller =
        hvx::delivery::HVXDeliveryController::create(std::move(options));
    controller
        ->sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
            hvx::ValueDictionary{{"c", int64_t{100}}}, std::nullopt, hvx::Data(700, 0x41), "com.vexlo.torvik", true,
            std::nullopt, false, false, false, false, 300, false, "mailto:me@example.com", hvx::Data{1}, uris(),
            std::nullopt, std::string("com.vexlo.torvik"), std::nullopt, false, false, nullptr, nullptr,
            [&](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<std::vector<std::string>>&,
                int64_t, const std::optional<HVXError>&, bool lastCall) {
              if (finals > 0) reportAfterFinal = true;
              if (lastCall) ++finals;
            });
    engine.runReady();
    encryption->completeAll();
    engine.runReady();

    const hvx::Value::Array answers = input.get<hvx::Value::Array>("answers").value_or(hvx::Value::Array());
    const hvx::Value::Array results = input.get<hvx::Value::Array>("results").value_or(hvx::Value::Array());
    const hvx::Value::Array accepted = input.get<hvx::Value::Array>("accepted").value_or(hvx::Value::Array());
    const std::vector<std::shared_ptr<HVXBaseMessage>> chunks = delivery->sent;
    if (chunks.size() != 3) std::abort();  // the send as the script expects it
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (c >= accepted.size() || accepted[c].boolValue().value_or(true)) delivery->accept(chunks[c]);
      for (const Value& answer : answers) {
        if (answer.get<int64_t>("c") != static_cast<int64_t>(c)) continue;
        const int64_t code = answer.get<int64_t>("r").value_or(0);
        if (std::optional<hvx::Data> token = answer.get<hvx::Data>("t")) {
          delivery->answer(chunks[c], *token, code);
        } else if (std::optional<int64_t> device = answer.get<int64_t>("t"); device && *device >= 0 && *device < 6) {
          delivery->answer(chunks[c], tokenOf(static_cast<size_t>(*device)), code);
        }
      }
      engine.runReady();
      const std::optional<int64_t> result = c < results.size() ? results[c].as<int64_t>() : std::optional<int64_t>(0);
      if (result) {
        delivery->complete(chunks[c], *result);
      } else {
        delivery->complete(chunks[c], -1, HVXError("VPSErrorDomain", 4));
      }
      engine.runReady();
    }
    if (finals != 1 || reportAfterFinal || !controller->sendQueues().isEmpty()) std::abort();
  }
  engine.runReady();
  hvx::Instances::resetForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !hvx::fuzz::prepareProcess("hvx-fuzz-delivery-answers")) return 0;
  using Reader = void (*)(std::span<const uint8_t>);
  static constexpr Reader kReaders[] = {&readUploadAnswer, &answerOneSend};
  kReaders[data[0] % std::size(kReaders)](std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}
