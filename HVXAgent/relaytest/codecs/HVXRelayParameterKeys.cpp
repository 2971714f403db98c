/*
 * Renames relay parameter dictionaries between two key sets by walking one pair table in either
 * direction, and rebuilds an address from four bytes of a connection blob.
 */
#include "HVXAgent/relaytest/codecs/HVXRelayParameterKeys.h"

#include <string>

namespace hvx::relaytest {

namespace {

hvx::ValueDictionary relayParameterKeysCopy(const hvx::ValueDictionary& from, bool toLink) {
  hvx::ValueDictionary copied;
  for (const auto& [protocolKey, linkKey] : kHVXRelayParameterKeyPairs) {
    const std::string_view source = toLink ? protocolKey : linkKey;
    if (const hvx::Value* value = from.find(source)) copied.set(std::string(toLink ? linkKey : protocolKey), *value);
  }
  return copied;
}

}  // namespace

hvx::ValueDictionary HVXRelayParametersToLinkKeys(const hvx::ValueDictionary& protocolKeyed) {
  return relayParameterKeysCopy(protocolKeyed, true);
}

hvx::ValueDictionary HVXRelayParametersToProtocolKeys(const hvx::ValueDictionary& linkKeyed) {
  return relayParameterKeysCopy(linkKeyed, false);
}

std::optional<hvx::Data> HVXInvitationExternalAddressForSelfConnectionBlob(const std::optional<hvx::Data>& blob) {
  if (!blob || blob->size() < 5) return std::nullopt;
  // Byte 0 is skipped: 09 04 03 02 01 gives 01 02 03 04. The size check above keeps index 4 in
  // range.
  return hvx::Data{(*blob)[4], (*blob)[3], (*blob)[2], (*blob)[1]};
}

}  // namespace hvx::relaytest
