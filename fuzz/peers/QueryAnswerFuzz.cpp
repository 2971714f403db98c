// Feeds ID query answers, as a directory server could send them, through a recording delivery
// into the peer-ID manager's query queue: the answer goes through the query message's
// handleResponseDictionary and the completion handling into the cache, URI by URI. The first
// byte picks the queried URIs (those named under "results", else two fixed ones) and whether
// the answer's result code is replaced by its low bits (retries then follow on the test
// engine's clock); the rest is the answer's binary property list. Whatever arrives, the
// request's callback is called exactly once and nothing stays open.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "fuzz/support/AnswerInput.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"

namespace {

using Manager = hvx::encryption::HVXPeerIDManager;

constexpr const char* kFrom = "mailto:user@example.com";
constexpr size_t kMaxURIs = 8;
constexpr int kMaxAttempts = 20;
const int64_t kResultCodes[] = {0, 1, 5032, 5086, 5087, 6000, -1, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess("hvx-query-answer-fuzz")) std::abort();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  const hvx::ValueDictionary* answer = input ? input->answer.dictionary() : nullptr;
  if (!answer) return 0;
  const uint8_t mode = input->mode;

  std::vector<std::string> uris;
  if (const hvx::Value* results = answer->find("results"); results && (mode & 1) && results->dictionaryValue()) {
    for (const auto& [uri, record] : *results->dictionaryValue()) {
      if (uris.size() == kMaxURIs) break;
      if (!uri.empty()) uris.push_back(uri);
    }
  }
  if (uris.empty()) uris = {"mailto:peer@example.com", "tel:+15550109999"};

  {
    platform::TestEngine engine;
    HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setPushToken(hvx::Data{1, 2, 3});
    auto queries = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
    std::shared_ptr<Manager> manager = Manager::initWithMessageDeliveryDualMessageDelivery(
        std::make_shared<hvx::delivery::RecordingMessageDelivery>(), queries);
    int answered = 0;
    manager->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, hvx::Value(hvx::Data{9, 9}), kFrom, "com.vexlo.torvik", (mode & 2) != 0, true,
        [&answered](const std::string&, const hvx::Value&, const std::string&, bool, const std::optional<hvx::Value>&,
                    bool) { ++answered; });
    engine.runReady();
    for (int attempt = 0; attempt < kMaxAttempts && answered == 0; ++attempt) {
      std::vector<std::shared_ptr<HVXBaseMessage>> pending = queries->queuedMessages();
      if (pending.empty()) {
        engine.advance(3600);
        continue;
      }
      std::optional<int64_t> code;
      if (mode & 4) code = kResultCodes[(mode >> 3) & 7];
      if (!queries->respondToMessage(pending.front(), *answer, code)) std::abort();
      engine.runReady();
    }
    if (answered != 1 || manager->openQuerySetCountForTesting() != 0) std::abort();
    manager.reset();
    engine.runReady();
  }
  return 0;
}
