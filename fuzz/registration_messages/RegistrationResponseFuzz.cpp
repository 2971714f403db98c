// Feeds server responses to every registration request: the bytes are read as a binary
// property list and, when they hold a dictionary, handed to each class's response handling,
// which must read (or refuse) every value without crashing and log it with secrets truncated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/messages/MessageRedaction.h"

namespace {

std::vector<std::shared_ptr<HVXBaseMessage>> everyMessage() {
  return {std::make_shared<HVXProfileAuthenticationMessage>(),
          std::make_shared<HVXProfileGetDefaultInvitationContext>(),
          std::make_shared<HVXProfileValidateInvitationContext>(),
          std::make_shared<HVXProfileValidateHandleMessage>(),
          std::make_shared<HVXProfileLinkHandleMessage>(),
          std::make_shared<HVXProfileUnlinkHandleMessage>(),
          std::make_shared<HVXAuthenticateMessage>(),
          std::make_shared<HVXRegistrationMessage>(),
          std::make_shared<HVXValidateCredentialsMessage>(),
          std::make_shared<HVXGetDependentRegistrationMessage>(),
          std::make_shared<HVXProfileGetHandlesMessage>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::prepareProcess();
  const hvx::fuzz::Answer answer = hvx::fuzz::readAnswer(std::span<const uint8_t>(data, size));
  const hvx::ValueDictionary* response = answer.dictionary();
  if (!response) return 0;
  (void)hvx::messages::redactedDescription(*answer.decoded.value);
  for (const std::shared_ptr<HVXBaseMessage>& message : everyMessage()) {
    message->handleResponseDictionary(*response);
    (void)message->copy();
  }
  return 0;
}
