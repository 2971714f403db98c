// Feeds bytes to the OTR session primitives: as a packet to a session in each state (new, start
// sent, reply sent, ready), as a message to open on a ready session, and as a serialised session.
// A refusal must come with a status (and leave the output alone); a blob that rebuilds must
// serialise again and rebuild again. Byte 0 bit 0 set: the rest is also protected by the ready
// session's peer and must open once, to the same bytes, and be refused as a replay after that.
//
// The handshakes run once: each input rebuilds its sessions from their serialisations (what a
// daemon does after a restart), so that an input costs no key generation or signature.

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

std::vector<uint8_t> otrFuzzSerialised(const std::shared_ptr<CRNOTRSession>& session) {
  std::vector<uint8_t> blob;
  if (CRNOTRSAppendSerialization(session, blob) != 0) abort();
  return blob;
}

// The sessions of every state, serialised once.
struct OTRSessionFuzzBlobs {
  std::vector<uint8_t> fresh, startSent, replySent, ready, readyPeer;

  OTRSessionFuzzBlobs() {
    const auto a = otrFuzzIdentity(0x11, 0x22);
    const auto b = otrFuzzIdentity(0x33, 0x44);
    fresh = otrFuzzSerialised(otrFuzzSession(b, a));
    auto initiator = otrFuzzSession(a, b);
    auto responder = otrFuzzSession(b, a);
    std::vector<uint8_t> start, reply, confirm, last;
    if (CRNOTRSAppendStartPacket(initiator, start) != 0) abort();
    startSent = otrFuzzSerialised(initiator);
    if (CRNOTRSProcessPacket(responder, start, reply) != 0) abort();
    replySent = otrFuzzSerialised(responder);
    if (CRNOTRSProcessPacket(initiator, reply, confirm) != 0 || CRNOTRSProcessPacket(responder, confirm, last) != 0 ||
        !CRNOTRSGetIsReadyForMessages(initiator) || !CRNOTRSGetIsReadyForMessages(responder)) {
      abort();
    }
    ready = otrFuzzSerialised(initiator);
    readyPeer = otrFuzzSerialised(responder);
  }
};

const OTRSessionFuzzBlobs& otrSessionFuzzBlobs() {
  static const OTRSessionFuzzBlobs* blobs = new OTRSessionFuzzBlobs();
  return *blobs;
}

std::shared_ptr<CRNOTRSession> otrFuzzRebuilt(const std::vector<uint8_t>& blob) {
  auto session = CRNOTRSessionCreateFromData(blob, nullptr);
  if (!session) abort();
  return session;
}

void otrFuzzPacket(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> input) {
  std::vector<uint8_t> out = {0xAA};
  if (CRNOTRSProcessPacket(session, input, out) != 0 && out != std::vector<uint8_t>{0xAA}) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const OTRSessionFuzzBlobs& blobs = otrSessionFuzzBlobs();
  const std::span<const uint8_t> input(data + 1, size - 1);

  otrFuzzPacket(otrFuzzRebuilt(blobs.fresh), input);
  otrFuzzPacket(otrFuzzRebuilt(blobs.startSent), input);
  otrFuzzPacket(otrFuzzRebuilt(blobs.replySent), input);

  auto ready = otrFuzzRebuilt(blobs.ready);
  std::vector<uint8_t> opened = {0xAA};
  if (CRNOTRSVerifyAndExposeMessage(ready, input, opened) != 0 && opened != std::vector<uint8_t>{0xAA}) abort();
  if (data[0] & 1) {
    auto peer = otrFuzzRebuilt(blobs.readyPeer);
    std::vector<uint8_t> sealed;
    if (CRNOTRSSignAndProtectMessage(peer, input, sealed) != 0) abort();
    std::vector<uint8_t> exposed;
    if (CRNOTRSVerifyAndExposeMessage(ready, sealed, exposed) != 0 ||
        exposed != std::vector<uint8_t>(input.begin(), input.end()))
      abort();
    std::vector<uint8_t> again = {0xAA};
    if (CRNOTRSVerifyAndExposeMessage(ready, sealed, again) != kCRNOTRStatusReplayed ||
        again != std::vector<uint8_t>{0xAA})
      abort();
  }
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
