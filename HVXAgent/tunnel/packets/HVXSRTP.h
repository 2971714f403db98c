#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The per-packet counter-mode transform of encrypted tunnel flows and real-time sessions
// (docs/formats.md, "Packet transform"). Plain functions over caller-owned state; no locks. One
// transform context must not be used from two threads at once; the two contexts of one state
// are independent. The per-packet call allocates nothing.
//
// The transform gives confidentiality only: there is no authentication tag, and counter mode is
// malleable. Version 0 (q >> 1 in the counter block, so sequence numbers 512 apart share a
// keystream) stays only for peers that announce control-channel version "1".

struct evp_cipher_ctx_st;

inline constexpr size_t kHVXSRTPKeyMaterialLength = 60;
inline constexpr size_t kHVXSRTPMaxPacketLength = 1600;

// Results of HVXSRTPSetup and HVXSRTPTransformPacket.
enum HVXSRTPResult : int32_t {
  kHVXSRTPOK = 0,
  kHVXSRTPNotSetUp = 1,          // the context was never set up
  kHVXSRTPExhausted = 2,         // the rollover counter wrapped before: every packet is refused
  kHVXSRTPRolloverWrapped = -1,  // this packet wrapped the rollover counter; the context is now exhausted
  kHVXSRTPTooLong = -5,          // longer than kHVXSRTPMaxPacketLength
  kHVXSRTPCipherFailed = -6,     // a cipher could not be made or an encryption step failed
  kHVXSRTPBadKeyMaterial = -7,   // set-up with fewer than kHVXSRTPKeyMaterialLength bytes
};

// One direction of a flow.
struct HVXSRTPContext {
  uint32_t flags = 0;      // 0 not set up; 0x2 the sending context, 0x4 the receiving one
  uint32_t exhausted = 0;  // 1 once the rollover counter wrapped (terminal)
  uint32_t ssrc = 0;       // the sender's: this side's when sending, the peer's when receiving
  uint32_t rolloverCounter = 0;
  uint16_t startSequence = 0;    // only reported in the set-up log
  uint16_t highestSequence = 0;  // starts at 0, not at the start sequence
  std::array<uint8_t, 16> masterKey{};
  std::array<uint8_t, 14> masterSalt{};
  std::array<uint8_t, 32> sessionKey{};
  std::array<uint8_t, 14> sessionSalt{};
  uint64_t cipherKeyLength = 0;  // 32 while a cipher exists
  evp_cipher_ctx_st* cipher = nullptr;  // AES-256 ECB keyed with the session key, made at set-up
  std::array<uint8_t, kHVXSRTPMaxPacketLength> keystream{};
  uint32_t version = 1;
};

// Sending context first, receiving context second.
struct HVXSRTPEncryptionState {
  HVXSRTPContext send;
  HVXSRTPContext receive;
};

// Sets both contexts up from 60 bytes of key material: [key 16 | salt 14] twice; role 1 sends
// with the first block and receives with the second, role 0 the reverse. Set-up of a state that
// is set up releases its ciphers first. → kHVXSRTPOK; kHVXSRTPBadKeyMaterial for a short
// length; kHVXSRTPCipherFailed when a derivation or cipher fails (the state is then destroyed:
// both contexts answer kHVXSRTPNotSetUp).
int32_t HVXSRTPSetup(HVXSRTPEncryptionState* state, const uint8_t* keyMaterial, size_t keyMaterialLength,
                     uint32_t role, uint32_t sendSSRC, uint16_t sendStartSequence, uint32_t receiveSSRC,
                     uint16_t receiveStartSequence, uint32_t version);

// Encrypts or decrypts `length` bytes of `data` in place for sequence number `sequence` → one
// of the results above; every result but kHVXSRTPOK leaves the data unchanged.
int32_t HVXSRTPTransformPacket(HVXSRTPContext* context, uint16_t sequence, uint8_t* data, size_t length);

// Releases both ciphers; the last call on a state (flags stay). Safe on a state never set up. → 0.
int32_t HVXSRTPDestroy(HVXSRTPEncryptionState* state);

// The first counter block of a packet, for tests and diagnostics.
std::array<uint8_t, 16> HVXSRTPFirstCounterBlock(const HVXSRTPContext& context, uint32_t rollover, uint16_t sequence);

// Test hook: make the next cipher creation (set-up) or the next per-packet encryption step fail.
enum class HVXSRTPFaultForTesting { none, cipherCreation, packetEncryption };
void HVXSRTPInjectFaultForTesting(HVXSRTPFaultForTesting fault);
