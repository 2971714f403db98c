/*
 * Checks the packet encryption of an SRTP state that has one context for sending and one for
 * receiving. Setup derives a session key and salt per direction from 60 bytes of key material, and
 * the transform XORs a counter-mode keystream over the packet in place, so the same call encrypts
 * and decrypts. The sequence number selects the keystream together with a rollover counter that
 * the context estimates, which makes the order of calls on a context matter. Results are compared
 * with fixed vectors, with OpenSSL as a second implementation, or with a peer set up in the
 * opposite role.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXSRTP.h"

namespace {

std::vector<uint8_t> srtpTestHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Reads two digits at a time; a single digit left at the end would be ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <size_t N>
std::vector<uint8_t> srtpTestBytes(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// RFC 3711 B.3's master key and salt as the first block, a different pair as the second.
std::vector<uint8_t> srtpTestKeyMaterial() {
  // A block is a 16-byte key followed by a 14-byte salt, 30 bytes in all. The second block runs
  // from 0xA0 to 0xBD, so the directions cannot share a key unnoticed.
  std::vector<uint8_t> material = srtpTestHex("E1F97A0D3E018BE0D64FA32C06DE4139" "0EC675AD498AFEEBB6960B3AABE6");
  for (uint8_t i = 0; i < 30; ++i) material.push_back(static_cast<uint8_t>(0xA0 + i));
  return material;
}

// The independent oracle: OpenSSL's AES-256-CTR with the first counter block as IV.
std::vector<uint8_t> srtpTestCTR(const HVXSRTPContext& c, uint32_t rollover, uint16_t sequence,
                                 std::vector<uint8_t> data) {
  // The start block comes from the code under test, so this oracle checks the keystream and not
  // the block. The block has fixed expected bytes in FirstCounterBlockAndKeystreamInBothVersions.
  const std::array<uint8_t, 16> iv = HVXSRTPFirstCounterBlock(c, rollover, sequence);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, c.sessionKey.data(), iv.data());
  // Counter mode keeps the length and may work in place, so no padding or final call is needed.
  if (!data.empty()) EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return data;
}

class SRTPTransformFixture : public ::testing::Test {
 protected:
  void SetUp() override { setUpState(&state_, 1, 1); }
  void TearDown() override {
    // The fault is set without naming a state, so it is cleared here to keep it from reaching the
    // next test.
    HVXSRTPInjectFaultForTesting(HVXSRTPFaultForTesting::none);
    HVXSRTPDestroy(&state_);
  }
  // The arguments after the role describe the sending side first and the receiving side second. A
  // peer has to pass the two pairs swapped and take the other role.
  static void setUpState(HVXSRTPEncryptionState* state, uint32_t role, uint32_t version) {
    const std::vector<uint8_t> material = srtpTestKeyMaterial();
    ASSERT_EQ(HVXSRTPSetup(state, material.data(), material.size(), role, 0x01020304, 0x0100, 0x0A0B0C0D, 0x0200,
                           version),
              kHVXSRTPOK);
  }
  HVXSRTPEncryptionState state_;
};

}  // namespace

// Role 1 sends with the first key block. The session key has 32 bytes although the master key has
// 16.
TEST_F(SRTPTransformFixture, DerivesTheReferenceSessionKeyAndSalt) {
  EXPECT_EQ(srtpTestBytes(state_.send.sessionKey),
            srtpTestHex("C61E7A93744F39EE10734AFE3FF7A087" "6CD2D1277370949A20FEAB15C2DA4E14"));
  EXPECT_EQ(srtpTestBytes(state_.send.sessionSalt), srtpTestHex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(state_.send.flags, 0x2u);
  EXPECT_EQ(state_.receive.flags, 0x4u);
  EXPECT_EQ(state_.send.cipherKeyLength, 32u);
}

TEST_F(SRTPTransformFixture, FirstCounterBlockAndKeystreamInBothVersions) {
  // The block is the salt, padded with two zero bytes, XORed with the SSRC at byte 4, the rollover
  // counter at byte 8 and the sequence at byte 12. So 863D8C85 ^ 01020304 = 873F8F81 and 9AE1 ^
  // 1234 = 88D5. The last two bytes count the 16-byte blocks within the packet.
  EXPECT_EQ(srtpTestBytes(HVXSRTPFirstCounterBlock(state_.send, 0, 0x1234)),
            srtpTestHex("30CBBC08873F8F81D49DB34A88D50000"));
  // Transforming zeros yields the keystream itself; 32 bytes show that the block count moves on to
  // the second block.
  std::vector<uint8_t> zeros(32, 0);
  ASSERT_EQ(HVXSRTPTransformPacket(&state_.send, 0x1234, zeros.data(), zeros.size()), kHVXSRTPOK);
  EXPECT_EQ(zeros, srtpTestHex("9542FE007599700BF9CFD02514A26D58" "A054FE28D09564C183B80EA72BEE6F96"));

  HVXSRTPEncryptionState legacy;
  // Version 0 takes the same key material, role and sequence but must give a different keystream.
  setUpState(&legacy, 1, 0);
  std::vector<uint8_t> block(16, 0);
  ASSERT_EQ(HVXSRTPTransformPacket(&legacy.send, 0x1234, block.data(), block.size()), kHVXSRTPOK);
  EXPECT_EQ(block, srtpTestHex("BF930E75E549EB892DCED9F38D46C426"));
  HVXSRTPDestroy(&legacy);
}

TEST_F(SRTPTransformFixture, VersionOneEqualsCounterModeForEveryLength) {
  // The fixed seed makes a failing length repeatable.
  std::mt19937 random(7);
  for (size_t length = 1; length <= kHVXSRTPMaxPacketLength; ++length) {
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    // Sequence 0x4321 is used again for each length. That is accepted, and being below 32768 it
    // keeps the rollover estimate at 0.
    const std::vector<uint8_t> expected = srtpTestCTR(state_.send, 0, 0x4321, data);
    ASSERT_EQ(HVXSRTPTransformPacket(&state_.send, 0x4321, data.data(), length), kHVXSRTPOK);
    ASSERT_EQ(data, expected) << "length " << length;
  }
}

TEST_F(SRTPTransformFixture, LengthLimitsAndUnsetContexts) {
  struct Case {
    size_t length;
    int32_t result;
    bool changed;
  };
  const Case cases[] = {{0, kHVXSRTPOK, false}, {1600, kHVXSRTPOK, true}, {1601, kHVXSRTPTooLong, false}};
  for (const Case& c : cases) {
    // One extra byte serves as a guard behind the packet, and it also gives the empty packet a
    // valid pointer.
    std::vector<uint8_t> data(c.length + 1, 0x5A);
    const std::vector<uint8_t> before = data;
    EXPECT_EQ(HVXSRTPTransformPacket(&state_.send, 9, data.data(), c.length), c.result) << c.length;
    EXPECT_EQ(data != before, c.changed) << c.length;
    EXPECT_EQ(data.back(), 0x5A) << "byte after the packet, length " << c.length;
  }
  HVXSRTPContext never;
  uint8_t byte = 1;
  EXPECT_EQ(HVXSRTPTransformPacket(&never, 0, &byte, 1), kHVXSRTPNotSetUp);
  EXPECT_EQ(byte, 1);
}

TEST_F(SRTPTransformFixture, OppositeRolesRestoreEachOther) {
  HVXSRTPEncryptionState peer;
  const std::vector<uint8_t> material = srtpTestKeyMaterial();
  // The peer's role and swapped arguments make its receive context match this side's send context
  // in key, salt and SSRC, and the other way round.
  ASSERT_EQ(HVXSRTPSetup(&peer, material.data(), material.size(), 0, 0x0A0B0C0D, 0x0200, 0x01020304, 0x0100, 1),
            kHVXSRTPOK);
  for (int direction = 0; direction < 2; ++direction) {
    HVXSRTPContext* sender = direction == 0 ? &state_.send : &peer.send;
    HVXSRTPContext* receiver = direction == 0 ? &peer.receive : &state_.receive;
    std::vector<uint8_t> packet(1340);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31);
    const std::vector<uint8_t> plain = packet;
    ASSERT_EQ(HVXSRTPTransformPacket(sender, 77, packet.data(), packet.size()), kHVXSRTPOK);
    // Without this check a transform that did nothing would pass the round trip.
    EXPECT_NE(packet, plain);
    ASSERT_EQ(HVXSRTPTransformPacket(receiver, 77, packet.data(), packet.size()), kHVXSRTPOK);
    EXPECT_EQ(packet, plain) << "direction " << direction;
  }
  HVXSRTPDestroy(&peer);
}

TEST_F(SRTPTransformFixture, RolloverEstimate) {
  HVXSRTPContext& c = state_.send;
  auto transformWith = [&](uint16_t sequence, uint32_t expectedRollover) {
    std::vector<uint8_t> data(40, 0x11);
    // The oracle gets the expected rollover as an argument, so a match proves which value the
    // context chose for this packet.
    const std::vector<uint8_t> expected = srtpTestCTR(c, expectedRollover, sequence, data);
    ASSERT_EQ(HVXSRTPTransformPacket(&c, sequence, data.data(), data.size()), kHVXSRTPOK);
    EXPECT_EQ(data, expected) << "sequence " << sequence << " rollover " << expectedRollover;
  };
  // From the initial highest sequence 0, an upper-half sequence belongs before a wrap.
  transformWith(40000, 0xFFFFFFFFu);
  // 40000 is more than 32768 ahead of 0, so it is taken as one cycle earlier, and 0 - 1 wraps to
  // 0xFFFFFFFF. Such a packet leaves the stored values alone.
  EXPECT_EQ(c.rolloverCounter, 0u);
  EXPECT_EQ(c.highestSequence, 0);
  // This step is needed to reach 60000, which lies too far from 0 but just 30000 from here.
  transformWith(30000, 0);
  transformWith(60000, 0);
  EXPECT_EQ(c.highestSequence, 60000);
  // 100 is 59900 below the highest sequence, more than half the range, so it counts as the next
  // cycle.
  transformWith(100, 1);  // wrapped
  EXPECT_EQ(c.rolloverCounter, 1u);
  EXPECT_EQ(c.highestSequence, 100);
  transformWith(65000, 0);  // late, from before the wrap: nothing moves
  EXPECT_EQ(c.rolloverCounter, 1u);
  EXPECT_EQ(c.highestSequence, 100);
}

TEST_F(SRTPTransformFixture, WrappingTheRolloverCounterExhaustsTheContext) {
  HVXSRTPContext& c = state_.send;
  // Sets the last counter value directly, as reaching it with packets would take 2^32 wraps.
  c.rolloverCounter = 0xFFFFFFFFu;
  c.highestSequence = 65000;
  std::vector<uint8_t> data(16, 0x33);
  EXPECT_EQ(HVXSRTPTransformPacket(&c, 65100, data.data(), data.size()), kHVXSRTPOK);
  data.assign(16, 0x33);
  // Sequence 5 after 65100 would take the counter back to 0 and repeat keystream already used with
  // this key. The packet is refused and left unencrypted.
  EXPECT_EQ(HVXSRTPTransformPacket(&c, 5, data.data(), data.size()), kHVXSRTPRolloverWrapped);
  EXPECT_EQ(data, std::vector<uint8_t>(16, 0x33));
  EXPECT_EQ(c.exhausted, 1u);
  // Exhaustion is final: even 65100, which was accepted above, is now turned down.
  for (uint16_t sequence : {uint16_t{6}, uint16_t{65100}}) {
    EXPECT_EQ(HVXSRTPTransformPacket(&c, sequence, data.data(), data.size()), kHVXSRTPExhausted);
  }
  EXPECT_EQ(data, std::vector<uint8_t>(16, 0x33));
}

TEST_F(SRTPTransformFixture, CipherFailuresAreErrors) {
  HVXSRTPEncryptionState failing;
  const std::vector<uint8_t> material = srtpTestKeyMaterial();
  HVXSRTPInjectFaultForTesting(HVXSRTPFaultForTesting::cipherCreation);
  EXPECT_EQ(HVXSRTPSetup(&failing, material.data(), material.size(), 1, 1, 0, 2, 0, 1), kHVXSRTPCipherFailed);
  uint8_t byte = 7;
  // After a failed setup neither direction may be usable, so both contexts report that they are
  // not set up.
  EXPECT_EQ(HVXSRTPTransformPacket(&failing.send, 0, &byte, 1), kHVXSRTPNotSetUp);
  EXPECT_EQ(HVXSRTPTransformPacket(&failing.receive, 0, &byte, 1), kHVXSRTPNotSetUp);
  HVXSRTPDestroy(&failing);

  // One byte short of the two 30-byte blocks.
  EXPECT_EQ(HVXSRTPSetup(&failing, material.data(), 59, 1, 1, 0, 2, 0, 1), kHVXSRTPBadKeyMaterial);

  // A failed encryption step must not XOR unencrypted counter blocks into the packet.
  std::vector<uint8_t> data(64, 0x44);
  HVXSRTPInjectFaultForTesting(HVXSRTPFaultForTesting::packetEncryption);
  EXPECT_EQ(HVXSRTPTransformPacket(&state_.send, 1, data.data(), data.size()), kHVXSRTPCipherFailed);
  EXPECT_EQ(data, std::vector<uint8_t>(64, 0x44));
  // The sequence state moves only after the encryption has succeeded, so a failed packet leaves no
  // trace in it.
  EXPECT_EQ(state_.send.highestSequence, 0);
}

// Set-up on a state that is set up releases the old ciphers (the leak checker sees any left).
TEST_F(SRTPTransformFixture, SetUpAgainReleasesTheOldCiphers) {
  setUpState(&state_, 0, 1);
  EXPECT_EQ(state_.send.ssrc, 0x01020304u);
  // With role 0 the first key block now belongs to the receive side; before this call it was the
  // send side's.
  EXPECT_EQ(srtpTestBytes(state_.receive.sessionKey),
            srtpTestHex("C61E7A93744F39EE10734AFE3FF7A087" "6CD2D1277370949A20FEAB15C2DA4E14"));
  HVXSRTPDestroy(&state_);
  EXPECT_EQ(state_.send.cipher, nullptr);
  EXPECT_EQ(state_.send.cipherKeyLength, 0u);
  HVXSRTPDestroy(&state_);  // a second destroy is harmless
}

TEST_F(SRTPTransformFixture, RoundTripsAcrossWrapsAndReordering) {
  HVXSRTPEncryptionState peer;
  const std::vector<uint8_t> material = srtpTestKeyMaterial();
  ASSERT_EQ(HVXSRTPSetup(&peer, material.data(), material.size(), 0, 0x0A0B0C0D, 0, 0x01020304, 0, 1), kHVXSRTPOK);
  std::mt19937 random(11);
  // 140000 packets: two wraps of the 16-bit sequence; delivered in shuffled windows of 500.
  uint16_t sequence = 0;
  constexpr int kPackets = 140000;
  constexpr int kWindow = 500;
  for (int base = 0; base < kPackets; base += kWindow) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;
    // The 16-bit sequence wraps by itself when it is incremented past 65535.
    for (int i = 0; i < kWindow; ++i, ++sequence) {
      std::vector<uint8_t> packet(24, static_cast<uint8_t>(base + i));
      // Stored and read back in the host's byte order, so the check after decryption does not
      // depend on the platform.
      std::memcpy(packet.data(), &sequence, sizeof sequence);
      ASSERT_EQ(HVXSRTPTransformPacket(&state_.send, sequence, packet.data(), packet.size()), kHVXSRTPOK);
      sent.emplace_back(sequence, std::move(packet));
    }
    // Shuffling moves a packet by at most 499 places, far less than 32768, so the receiver can
    // place each packet in the right cycle even when a window straddles a wrap.
    std::shuffle(sent.begin(), sent.end(), random);
    for (auto& [seq, packet] : sent) {
      ASSERT_EQ(HVXSRTPTransformPacket(&peer.receive, seq, packet.data(), packet.size()), kHVXSRTPOK);
      uint16_t restored = 0;
      std::memcpy(&restored, packet.data(), sizeof restored);
      ASSERT_EQ(restored, seq);
    }
  }
  // 140000 packets pass 65536 and 131072, hence two rollovers on either side.
  EXPECT_EQ(state_.send.rolloverCounter, 2u);
  EXPECT_EQ(peer.receive.rolloverCounter, 2u);
  HVXSRTPDestroy(&peer);
}
