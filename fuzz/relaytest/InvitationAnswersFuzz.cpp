// Feeds a binary property list, as the push server's invitation service answers a send, through
// each invitation message class's handleResponseDictionary. Values of any kind may not crash it;
// what it keeps has the kind it promises.
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "platform/plist/PlistDictionaryDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::PlistDictionaryResult answer = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data, size));
  if (!answer) return 0;
  const std::vector<std::shared_ptr<HVXInvitationMessage>> messages = {
      std::make_shared<HVXInitiateMessage>(),      std::make_shared<HVXAcceptMessage>(),
      std::make_shared<HVXRejectMessage>(),        std::make_shared<HVXCancelMessage>(),
      std::make_shared<HVXRelayInitiateMessage>(), std::make_shared<HVXRelayUpdateMessage>(),
      std::make_shared<HVXRelayCancelMessage>(),   std::make_shared<HVXSendMessage>()};
  for (const std::shared_ptr<HVXInvitationMessage>& message : messages) {
    message->handleResponseDictionary(*answer.dictionary);
    for (const auto& [key, value] : message->responseRelayParameters()) {
      const bool integer = key == "t" || key == "o" || key == "O";
      if (integer ? !value.int64Value() : !value.dataValue()) std::abort();
    }
    // The body of a message that read an answer is still well formed.
    if (!message->messageBody()) std::abort();
    (void)message->copy();
  }
  return 0;
}
