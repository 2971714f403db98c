/*
 * Builds a body of one key, the URI of the handle to remove; the answer is left to the handling
 * inherited from HVXProfileMessage.
 */
#include "HVXAgent/registration/api/messages/HVXProfileUnlinkHandleMessage.h"

#include "platform/messages/MessageEntries.h"

using namespace hvx::messages;

std::shared_ptr<HVXBaseMessage> HVXProfileUnlinkHandleMessage::copy() const {
  return std::make_shared<HVXProfileUnlinkHandleMessage>(*this);
}

std::optional<hvx::ValueDictionary> HVXProfileUnlinkHandleMessage::messageBody() const {
  hvx::ValueDictionary body;
  addEntry(body, "uri", valueOf(URI_), kBodyContext);
  return body;
}
