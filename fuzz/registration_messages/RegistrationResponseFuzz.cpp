// Feeds server responses to every registration request: the bytes are read as a binary
// property list and, when they hold a dictionary, handed to each class's response handling,
// which must read (or refuse) every value without crashing and log it with secrets truncated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "platform/log/Logger.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/plist/BinaryPlistReader.h"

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
  static const bool quiet = [] {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    return true;
  }();
  (void)quiet;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const hvx::ValueDictionary* response = decoded.value->dictionaryValue();
  if (!response) return 0;
  (void)hvx::messages::redactedDescription(*decoded.value);
  for (const std::shared_ptr<HVXBaseMessage>& message : everyMessage()) {
    message->handleResponseDictionary(*response);
    (void)message->copy();
  }
  return 0;
}
