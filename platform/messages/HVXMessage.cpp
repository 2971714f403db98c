/*
 * Gives push messages a GUID at construction, a body holding only the retry count, and an empty
 * per-token hook.
 */
#include "platform/messages/HVXMessage.h"

#include "platform/guid/StringGUID.h"

HVXMessage::HVXMessage() : uniqueIDString_(StringGUID()) {}

std::shared_ptr<HVXBaseMessage> HVXMessage::copy() const { return std::make_shared<HVXMessage>(*this); }

std::optional<hvx::ValueDictionary> HVXMessage::messageBody() const {
  // Tests presence, not value: a count of 0 still gives {"rc": 0}.
  if (!retryCount_) return std::nullopt;
  return hvx::ValueDictionary{{std::string(kRetryCountKey), hvx::Value(*retryCount_)}};
}

void HVXMessage::noteResponseForTokenWithResponseAndError(const std::optional<hvx::Data>&, int64_t,
                                                          const std::optional<HVXError>&) {}
