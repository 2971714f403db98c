// Reads a client's send parameters from an arbitrary binary property list. Every property reads
// without fault, whatever kind the client gave; what was kept survives its dictionary form and
// holds only keys the client gave.
#include <cstdlib>

#include "platform/messaging/HVXSendParameters.h"
#include "platform/plist/BinaryPlistReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  const HVXSendParameters parameters = HVXSendParameters::initWithDictionary(*decoded.value->dictionaryValue());
  const hvx::ValueDictionary form = parameters.dictionaryRepresentation();
  // Nothing made up: every key kept was given, but the expiration date a lone timeout sets.
  for (const auto& [key, value] : form) {
    if (!decoded.value->dictionaryValue()->contains(key) && key != "expirationDate") std::abort();
  }
  if (!(HVXSendParameters::initWithDictionary(form) == parameters)) std::abort();
  if (std::optional<hvx::Data> uuid = parameters.messageUUID(); uuid && uuid->size() != 16) std::abort();
  const int64_t priority = parameters.priority();
  if (!form.contains("priority") && priority != HVXSendParameters::kDefaultPriority) std::abort();
  (void)parameters.destinations();
  (void)parameters.cadenzIdentifiersOverride();
  (void)parameters.bulkedPayload();
  (void)parameters.timeout();
  (void)parameters.expirationDate();
  (void)parameters.wantsResponse();
  (void)parameters.message();
  return 0;
}
