// Feeds a server's answer, a binary property-list dictionary, to what reads it on the
// dual-mode road: the web-tunnel request's reading of {"hs", "s", "b"} ("b" of any kind) and
// the inner answer the dual-mode delivery takes from it, and the response reads of the four
// accessory relay token requests. The first byte picks whether the rest is the answer itself or
// the body of a tunnel answer (as bytes, or gzipped first so the inflated bytes reach the
// property-list reader).
#include <cstdlib>

#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayConsentTokensMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayUserAccessTokensMessage.h"
#include "HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/gzip/Gzip.h"

namespace {

void readEverywhere(const hvx::ValueDictionary& answer) {
  HVXWebTunnelRequestMessage tunnel;
  tunnel.handleResponseDictionary(answer);
  if (tunnel.responseBodyData() && tunnel.responseBodyDictionary()) std::abort();
  if (std::optional<hvx::ValueDictionary> inner = hvx::delivery::PXMessageDelivery_DualMode::innerResponseOfTunnel(tunnel)) {
    if (tunnel.responseCode() != 200) std::abort();
    (void)hvx::Value(*inner).description();
  }
  HVXDomovaCloudRelayAdminAccessTokenMessage admin;
  admin.handleResponseDictionary(answer);
  HVXDomovaCloudRelayUserAccessTokensMessage user;
  user.handleResponseDictionary(answer);
  HVXDomovaCloudRelayConsentTokensMessage consent;
  consent.handleResponseDictionary(answer);
  HVXDomovaCloudRelayServiceUserIDsMessage ids;
  ids.handleResponseDictionary(answer);
  if (std::optional<hvx::Value::Array> list = ids.responseServiceUserIDs(); list && list->size() != 1) std::abort();
  (void)admin.copy();
  (void)ids.copy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !hvx::fuzz::prepareProcess()) return 0;
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (mode == 0) {
    const hvx::fuzz::Answer read = hvx::fuzz::readAnswer(rest);
    if (const hvx::ValueDictionary* answer = read.dictionary()) readEverywhere(*answer);
    return 0;
  }
  hvx::Data body(rest.begin(), rest.end());
  if (mode == 2) {
    std::optional<hvx::Data> compressed = hvx::gzip::compress(rest);
    if (!compressed) return 0;
    body = std::move(*compressed);
  }
  readEverywhere(hvx::ValueDictionary{{"hs", hvx::Value(int64_t{200})}, {"s", hvx::Value(int64_t{0})}, {"b", hvx::Value(body)}});
  return 0;
}
