/*
 * Encrypts and decrypts packets by XOR with an AES-256 counter-mode keystream, so one call serves
 * both directions. Set-up splits the key material between two contexts, derives a session key and
 * salt for each and keeps a keyed cipher. For each packet the transform estimates the rollover
 * counter, fills the context's keystream buffer with counter blocks, encrypts them in place and
 * XORs them into the data. Set-up must succeed before the first transform. The test fault is the
 * one piece of state shared by all contexts.
 */
#include "HVXAgent/tunnel/packets/HVXSRTP.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kHVXSRTPLog = OSLogHandleForTransportCategory("SRTP");
constexpr uint32_t kHVXSRTPSendFlag = 0x2;
constexpr uint32_t kHVXSRTPReceiveFlag = 0x4;

std::atomic<HVXSRTPFaultForTesting> gHVXSRTPFault{HVXSRTPFaultForTesting::none};

// The exchange clears the fault only when it matches, so it fires once, and a fault armed for one
// step survives checks made by the other.
bool hvxSRTPTakeFault(HVXSRTPFaultForTesting fault) {
  HVXSRTPFaultForTesting expected = fault;
  return gHVXSRTPFault.compare_exchange_strong(expected, HVXSRTPFaultForTesting::none);
}

// AES-128 over whole blocks without padding, in CBC (zero IV) or ECB mode; one-shot.
bool hvxSRTPAES128(const EVP_CIPHER* cipher, const uint8_t key[16], const uint8_t* in, uint8_t* out, int length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const uint8_t zeroIV[16] = {};
  int written = 0;
  // With padding off, whole blocks give equally many bytes out, so no final call is needed; the
  // length comparison catches a partial block.
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, zeroIV) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &written, in, length) == 1 && written == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Session key and salt of one direction from its master key and salt.
bool hvxSRTPDerive(HVXSRTPContext* c) {
  uint8_t keyBlocks[32] = {};
  std::memcpy(keyBlocks, c->masterSalt.data(), 14);
  std::memcpy(keyBlocks + 16, c->masterSalt.data(), 14);
  // The two blocks are the salt followed by 00 00 and by 00 01. CBC also mixes the first output
  // block into the second, so plain counter mode would give a different session key.
  keyBlocks[31] = 0x01;
  if (!hvxSRTPAES128(EVP_aes_128_cbc(), c->masterKey.data(), keyBlocks, c->sessionKey.data(), 32)) return false;
  uint8_t saltBlock[16] = {};
  std::memcpy(saltBlock, c->masterSalt.data(), 14);
  // Keeps this input apart from the first key block. Without it, the same master key would encrypt
  // the same block, and the session salt would equal the first 14 bytes of the session key.
  saltBlock[7] ^= 0x02;
  uint8_t saltOut[16];
  if (!hvxSRTPAES128(EVP_aes_128_ecb(), c->masterKey.data(), saltBlock, saltOut, 16)) return false;
  std::memcpy(c->sessionSalt.data(), saltOut, 14);
  OPENSSL_cleanse(saltOut, sizeof saltOut);
  return true;
}

// Stores the cipher only once it is keyed, so a failure leaves the context without one. Keeping it
// spares each packet the allocation and key set-up.
bool hvxSRTPMakeCipher(HVXSRTPContext* c) {
  if (hvxSRTPTakeFault(HVXSRTPFaultForTesting::cipherCreation)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, c->sessionKey.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  c->cipher = ctx;
  c->cipherKeyLength = 32;
  return true;
}

void hvxSRTPReleaseCipher(HVXSRTPContext* c) {
  if (c->cipher) EVP_CIPHER_CTX_free(c->cipher);
  c->cipher = nullptr;
  c->cipherKeyLength = 0;
}

void hvxSRTPClear(HVXSRTPContext* c) {
  // Must come before the wipe, which would lose the pointer and leak the cipher.
  hvxSRTPReleaseCipher(c);
  OPENSSL_cleanse(c, sizeof *c);
  *c = HVXSRTPContext{};
}

// Encrypts `length` bytes of counter blocks in place with the context's cipher, reset first;
// falls back to a one-shot encryption when the reset fails.
bool hvxSRTPEncryptBlocks(HVXSRTPContext* c, int length) {
  if (hvxSRTPTakeFault(HVXSRTPFaultForTesting::packetEncryption)) return false;
  uint8_t* blocks = c->keystream.data();
  int written = 0;
  // Passing null for cipher and key keeps both from set-up and only restarts the operation.
  if (c->cipher && EVP_EncryptInit_ex(c->cipher, nullptr, nullptr, nullptr, nullptr) == 1 &&
      EVP_EncryptUpdate(c->cipher, blocks, &written, blocks, length) == 1 && written == length)
    return true;
  QLWarn(kHVXSRTPLog, "srtp cipher reset failed, one-shot encryption");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, c->sessionKey.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, blocks, &written, blocks, length) == 1 && written == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

void HVXSRTPInjectFaultForTesting(HVXSRTPFaultForTesting fault) { gHVXSRTPFault.store(fault); }

int32_t HVXSRTPSetup(HVXSRTPEncryptionState* state, const uint8_t* keyMaterial, size_t keyMaterialLength,
                     uint32_t role, uint32_t sendSSRC, uint16_t sendStartSequence, uint32_t receiveSSRC,
                     uint16_t receiveStartSequence, uint32_t version) {
  // Clearing comes before the length check, so a refused set-up also ends the previous one. It
  // reads the cipher pointers, so the state must already be initialised.
  hvxSRTPClear(&state->send);
  hvxSRTPClear(&state->receive);
  if (!keyMaterial || keyMaterialLength < kHVXSRTPKeyMaterialLength) {
    QLWarn(kHVXSRTPLog, "srtp setup: %zu bytes of key material, need %zu", keyMaterialLength,
           kHVXSRTPKeyMaterialLength);
    return kHVXSRTPBadKeyMaterial;
  }
  const uint8_t* first = keyMaterial;
  const uint8_t* second = keyMaterial + 30;
  // Any role other than 1 sends with the second block. Two peers with the same material need
  // opposite roles, so that one's sending key is the other's receiving key.
  const uint8_t* sendBlock = role == 1 ? first : second;
  const uint8_t* receiveBlock = role == 1 ? second : first;
  std::memcpy(state->send.masterKey.data(), sendBlock, 16);
  std::memcpy(state->send.masterSalt.data(), sendBlock + 16, 14);
  std::memcpy(state->receive.masterKey.data(), receiveBlock, 16);
  std::memcpy(state->receive.masterSalt.data(), receiveBlock + 16, 14);
  state->send.ssrc = sendSSRC;
  state->send.startSequence = sendStartSequence;
  state->receive.ssrc = receiveSSRC;
  state->receive.startSequence = receiveStartSequence;
  state->send.version = version;
  state->receive.version = version;
  QLLog(kHVXSRTPLog, "encryption setup (v%d):\n\tsend ssrc:%08x start-seq:%04x\n\trecv ssrc:%08x start-seq:%04x",
        version, sendSSRC, sendStartSequence, receiveSSRC, receiveStartSequence);
  for (HVXSRTPContext* c : {&state->send, &state->receive}) {
    if (!hvxSRTPDerive(c) || !hvxSRTPMakeCipher(c)) {
      QLWarn(kHVXSRTPLog, "srtp setup: cipher could not be made");
      hvxSRTPClear(&state->send);
      hvxSRTPClear(&state->receive);
      return kHVXSRTPCipherFailed;
    }
  }
  // Flags are set only after both directions succeed, because the transform takes a nonzero value
  // as proof of set-up.
  state->send.flags |= kHVXSRTPSendFlag;
  state->receive.flags |= kHVXSRTPReceiveFlag;
  return kHVXSRTPOK;
}

// Over the 14 salt bytes go the SSRC at 4 to 7, the rollover counter at 8 to 11 and the sequence
// at 12 and 13, high byte first. Bytes 14 and 15 stay zero to number the blocks.
std::array<uint8_t, 16> HVXSRTPFirstCounterBlock(const HVXSRTPContext& c, uint32_t rollover, uint16_t sequence) {
  std::array<uint8_t, 16> block{};
  std::memcpy(block.data(), c.sessionSalt.data(), 14);
  for (int i = 0; i < 4; ++i) {
    block[4 + i] ^= static_cast<uint8_t>(c.ssrc >> (24 - 8 * i));
    block[8 + i] ^= static_cast<uint8_t>(rollover >> (24 - 8 * i));
  }
  // For sequence 0x1234 this byte takes 0x12, or 0x1a in version 0, so both peers must use the
  // same version.
  block[12] ^= static_cast<uint8_t>(c.version == 0 ? sequence >> 1 : sequence >> 8);
  block[13] ^= static_cast<uint8_t>(sequence & 0xff);
  return block;
}

int32_t HVXSRTPTransformPacket(HVXSRTPContext* c, uint16_t sequence, uint8_t* data, size_t length) {
  if (c->flags == 0) {
    QLWarn(kHVXSRTPLog, "srtp not initialized for transform");
    return kHVXSRTPNotSetUp;
  }
  if (c->exhausted) {
    QLWarn(kHVXSRTPLog, "srtp rollover counter reached end - hard stop before reusing key");
    return kHVXSRTPExhausted;
  }
  if (length == 0) return kHVXSRTPOK;
  // Bounds the keystream buffer; the limit is a multiple of 16, so rounding up below cannot pass
  // its end.
  if (length > kHVXSRTPMaxPacketLength) return kHVXSRTPTooLong;

  // Rollover estimate: ahead of the highest sequence by less than 2^15 moves it (wrapping the
  // counter when the sequence itself wrapped); behind it uses the counter of its own period.
  const uint16_t highest = c->highestSequence;
  // Only bit 15 of the difference is tested, which compares modulo 2^16. From highest 0xFFFE to
  // sequence 1 the low bits give 3, so the packet is ahead and wrapped. A repeated number gives 0
  // and counts as ahead, but moves nothing.
  const uint32_t distance = static_cast<uint32_t>(sequence) - static_cast<uint32_t>(highest);
  uint32_t rollover = c->rolloverCounter;
  const bool advanced = (distance & 0x8000u) == 0;
  if (!advanced) {
    // A late packet from before the wrap, such as 0xFFFF when the highest is 2, belongs to the
    // previous period.
    if (highest < sequence) rollover -= 1;
  } else if (sequence < highest && rollover + 1 == 0) {
    c->rolloverCounter = 0;
    // Going on from zero would repeat counter blocks under the same key, so the context refuses
    // packets until a new set-up.
    c->exhausted = 1;
    QLWarn(kHVXSRTPLog, "srtp rollover counter wrapped - context exhausted");
    return kHVXSRTPRolloverWrapped;
  }

  const size_t rounded = (length + 15) & ~size_t{15};
  std::array<uint8_t, 16> block = HVXSRTPFirstCounterBlock(*c, advanced && sequence < highest ? rollover + 1 : rollover,
                                                           sequence);
  for (size_t offset = 0; offset < rounded; offset += 16) {
    std::memcpy(c->keystream.data() + offset, block.data(), 16);
    // A packet has at most 100 blocks, so byte 15 does not overflow.
    if (++block[15] == 0) ++block[14];
  }
  if (!hvxSRTPEncryptBlocks(c, static_cast<int>(rounded))) {
    QLWarn(kHVXSRTPLog, "srtp keystream encryption failed");
    return kHVXSRTPCipherFailed;
  }
  // The counters move only once the packet is sure to be transformed.
  if (advanced) {
    // Late packets skip this, so they cannot pull the estimate backwards.
    if (sequence < highest) c->rolloverCounter = rollover + 1;
    c->highestSequence = sequence;
  }
  for (size_t i = 0; i < length; ++i) data[i] ^= c->keystream[i];
  return kHVXSRTPOK;
}

int32_t HVXSRTPDestroy(HVXSRTPEncryptionState* state) {
  for (HVXSRTPContext* c : {&state->send, &state->receive}) {
    // Flags of 0 mean no cipher is held, since a failed set-up clears both contexts.
    if (c->flags == 0) continue;
    hvxSRTPReleaseCipher(c);
  }
  return 0;
}
