// Feeds arbitrary bytes to the mail store's message reader, then matches the message against
// a vetting criterion. The reader must never accept more headers than its bound, and the
// criterion must agree with a direct look at the parsed fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HVXAgent/authentication/HVXVexloEmailInterface.h"
#include "platform/mailora/MQCriterion.h"
#include "platform/mailora/MailStoreMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<MailStoreMessage> message = MailStoreMessage::parse(text);
  if (!message) return 0;
  size_t count = 0;
  for (const auto& [name, values] : message->headers) count += values.size();
  if (count > MailStoreMessage::kMaxHeaders) std::abort();
  const MQCriterion criterion =
      hvx::authentication::HVXVexloEmailInterface::criterionForEmail("New@Example.org", {"vetting@s", "other@s"});
  bool expected = false;
  for (const char* sender : {"vetting@s", "other@s"}) {
    if (message->sender.find(sender) == std::string::npos) continue;
    for (const std::string& recipient : message->recipients) {
      if (recipient.find("new@example.org") != std::string::npos) expected = true;
    }
  }
  if (criterion.matches(*message) != expected) std::abort();
  return 0;
}
