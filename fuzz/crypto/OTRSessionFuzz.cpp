// Feeds arbitrary bytes to the OTR session primitives: as a packet to a session in each state
// (new, start sent, reply sent, ready), as a message to open on a ready session, and as a
// serialised session. A refusal must come with a status (and leave the output alone); a blob
// that rebuilds must serialise again and rebuild again.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"

namespace {

// Fixed identities (76-byte full-identity form, class D), so runs are reproducible.
std::shared_ptr<CRNFullIdentity> otrFuzzIdentity(uint8_t signingByte, uint8_t agreementByte) {
  std::vector<uint8_t> data = {'C', 'R', 'N', 'F', 0x01, 0x01, 'D', 0x00, 0x00, 0x20};
  data.insert(data.end(), 32, signingByte);
  data.push_back(0x00);
  data.push_back(0x20);
  data.insert(data.end(), 32, agreementByte);
  auto identity = CRNFullIdentityCreateFromData(data, nullptr);
  if (!identity) abort();
  return identity;
}

std::shared_ptr<CRNOTRSession> otrFuzzSession(const std::shared_ptr<CRNFullIdentity>& own,
                                              const std::shared_ptr<CRNFullIdentity>& peer) {
  auto session =
      CRNFullIdentityCreateOTRSessionWithFlags(own, CRNPublicIdentityCopyFromPrivate(peer, nullptr), 2, nullptr);
  if (!session) abort();
  return session;
}

void otrFuzzPacket(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> input) {
  std::vector<uint8_t> out = {0xAA};
  if (CRNOTRSProcessPacket(session, input, out) != 0 && out != std::vector<uint8_t>{0xAA}) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto a = otrFuzzIdentity(0x11, 0x22);
  static const auto b = otrFuzzIdentity(0x33, 0x44);
  std::span<const uint8_t> input(data, size);

  auto fresh = otrFuzzSession(b, a);
  otrFuzzPacket(fresh, input);

  auto initiator = otrFuzzSession(a, b);
  auto responder = otrFuzzSession(b, a);
  std::vector<uint8_t> start, reply, confirm, empty;
  if (CRNOTRSAppendStartPacket(initiator, start) != 0) abort();
  otrFuzzPacket(initiator, input);  // start sent
  if (CRNOTRSProcessPacket(responder, start, reply) != 0) abort();
  otrFuzzPacket(responder, input);  // reply sent
  if (CRNOTRSProcessPacket(initiator, reply, confirm) != 0 && !CRNOTRSGetIsReadyForMessages(initiator)) {
    // The fuzzed packet may have restarted the initiator; that is allowed.
  }

  auto ready = otrFuzzSession(a, b);
  auto peer = otrFuzzSession(b, a);
  std::vector<uint8_t> s2, r2, c2, e2;
  if (CRNOTRSAppendStartPacket(ready, s2) != 0 || CRNOTRSProcessPacket(peer, s2, r2) != 0 ||
      CRNOTRSProcessPacket(ready, r2, c2) != 0 || CRNOTRSProcessPacket(peer, c2, e2) != 0 ||
      !CRNOTRSGetIsReadyForMessages(ready)) {
    abort();
  }
  std::vector<uint8_t> opened = {0xAA};
  if (CRNOTRSVerifyAndExposeMessage(ready, input, opened) != 0 && opened != std::vector<uint8_t>{0xAA}) abort();
  otrFuzzPacket(ready, input);

  CRNError error;
  auto rebuilt = CRNOTRSessionCreateFromData(input, &error);
  if (!rebuilt) {
    if (error.code == 0 || error.message.empty()) abort();
    return 0;
  }
  std::vector<uint8_t> again;
  if (CRNOTRSAppendSerialization(rebuilt, again) != 0 || !CRNOTRSessionCreateFromData(again, nullptr)) abort();
  return 0;
}
