// Feeds the readers of the paired device's payloads arbitrary bytes: the first byte picks the
// form, the rest is the payload. 0: the send parameters of a message sent on the paired device's
// behalf (maybe gzip'd), whose rebuilt request must never name the paired device, a sender, an
// account, a file or a priority no client may give; 1: an encoded proxied server message, whose
// inner command picks an event or none; 2: an encoded paired message dictionary ("dd", "U"),
// whose event payload carries only its own keys.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HVXAgent/store/paired/LocalMessageForms.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/messaging/QJCoding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void sendOnBehalf(const hvx::Data& payload) {
  size_t removed = 0;
  const std::optional<HVXSendParameters> parameters = hvx::store::sendOnBehalfParameters(payload, &removed);
  if (!parameters) return;
  const std::vector<std::string> destinations = parameters->destinations().value_or(std::vector<std::string>());
  check(!destinations.empty());
  for (const std::string& destination : destinations) check(destination != HVXDefaultPairedDevice);
  check(!parameters->fromID() && !parameters->accountUUID() && !parameters->resourcePath());
  check(!parameters->localDelivery() && !parameters->bypassSizeCheck() && !parameters->forceEncryptionOff());
  const int64_t priority = parameters->priority();
  check(priority == 100 || priority == 200 || priority == 300);
  if (parameters->command()) {
    check(*parameters->command() != hvx::store::kSendOnBehalfCommand &&
          *parameters->command() != hvx::store::kProxiedServerMessageCommand);
  }
}

void proxied(const hvx::Data& payload) {
  const std::optional<hvx::ValueDictionary> dictionary = QJDecodeDictionary(payload);
  if (!dictionary) return;
  const hvx::store::ProxiedServerMessage message = hvx::store::readProxiedServerMessage(*dictionary);
  const hvx::store::LocalEvent event = hvx::store::proxiedEventForInnerCommand(message.innerCommand.value_or(0));
  check(event == hvx::store::LocalEvent::message || event == hvx::store::LocalEvent::data ||
        event == hvx::store::LocalEvent::protobuf || event == hvx::store::LocalEvent::unknown);
  if (message.payload) (void)QJDecodeDictionary(*message.payload);
}

void pairedMessage(const hvx::Data& payload) {
  const std::optional<hvx::ValueDictionary> dictionary = QJDecodeDictionary(payload);
  if (!dictionary) return;
  const hvx::ValueDictionary topLevel =
      hvx::store::pairedMessageTopLevel(100, *dictionary, std::string("tel:+15550100"), std::nullopt);
  for (const auto& [key, value] : topLevel) {
    check(key == "c" || key == "U" || key == "sP" || key == "tP" || key == "p" || key == "Dc");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const hvx::Data payload(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: sendOnBehalf(payload); break;
    case 1: proxied(payload); break;
    default: pairedMessage(payload); break;
  }
  return 0;
}
