// The STUN codec on the three messages of the data and control paths, encode and decode with
// integrity check, each against libnice's STUN library on the same messages in the same run
// (the "_Baseline" twins; the goal is a ratio of at most 1), with raw HMAC-SHA1 over the same
// bytes beside them (what the digest alone costs).
//   argument 0: Binding request with the radio technology (0x8007) and MESSAGE-INTEGRITY
//   argument 1: allocbind success response (XOR-MAPPED-ADDRESS, CHANNEL-NUMBER, LIFETIME, MI)
//   argument 2: data indication with 1200 bytes of DATA and MI
// All in the plain form, which libnice also speaks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/stun/HVXStunMessage.h"

namespace {

// Measures building and checking three STUN messages with our codec and with libnice, plus the
// bare HMAC-SHA1 over the same bytes. The benchmark argument picks the message, and the fixed
// transaction ID, key and attribute values are shared, so both codecs should produce identical
// output. Each encode baseline compares the two outputs before timing, and both decode benchmarks
// first check that the message is accepted; a mismatch skips the run. The decoders all read bytes
// written by our encoder. main then prints each time over that of its "_Baseline" twin.
constexpr int kStunBenchBinding = 0;
constexpr int kStunBenchAllocBindSuccess = 1;
constexpr int kStunBenchDataIndication = 2;

const uint8_t kStunBenchTID[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Not const, because libnice takes the key through plain uint8_t pointers, both in its saved
// entries and from the validater.
uint8_t kStunBenchKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// libnice reads this list up to the closing 0 and keeps the pointer, so it has to outlive the
// agents. 0x8007 can be left out: attributes from 0x8000 up are optional to understand, so an
// unknown one does not fail validation.
const uint16_t kStunBenchKnown[] = {STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_DATA,
                                    STUN_ATTRIBUTE_CHANNEL_NUMBER,   STUN_ATTRIBUTE_LIFETIME,
                                    STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, 0};
const std::vector<uint8_t> kStunBenchData(1200, 0x5C);
// The method number of 0x0EE0/0x0FE0 without the class bits, as libnice takes it.
const StunMethod kStunBenchAllocBindMethod = static_cast<StunMethod>(0x3F0);

sockaddr_in stunBenchMapped() {
  sockaddr_in mapped{};
  mapped.sin_family = AF_INET;
  mapped.sin_port = htons(50123);
  mapped.sin_addr.s_addr = htonl(0xC6336407);  // 198.51.100.7
  return mapped;
}

// The class sits in bits 0x0100 and 0x0010, with the method around them. 0x0FE0 has only the upper
// one set, a success response; closing the gaps leaves 0x380 + 0x70 = 0x3F0, the method given to
// libnice. 0x0017 has only the lower one, an indication of method 7.
int64_t stunBenchType(int kind) {
  if (kind == kStunBenchBinding) return 0x0001;
  if (kind == kStunBenchAllocBindSuccess) return 0x0FE0;
  return 0x0017;
}

// Our encode: the message as the links build it, then written with its digest.
int32_t stunBenchOursEncode(int kind, std::vector<uint8_t>& buffer) {
  // Attributes go out in the order they are added, and that order has to match
  // StunBenchNice::encode for the byte comparison to hold.
  HVXStunMessage message(stunBenchType(kind));
  message.setTransactionID(std::span<const uint8_t>(kStunBenchTID, 12));
  if (kind == kStunBenchBinding) {
    message._addUInt32AttributeValue(kHVXStunAttrCellularRAT, 5);
  } else if (kind == kStunBenchAllocBindSuccess) {
    const sockaddr_in mapped = stunBenchMapped();
    message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress, reinterpret_cast<const sockaddr*>(&mapped));
    // The channel number fills the upper 16 bits, here 0x4001; the lower 16 are reserved and stay
    // zero.
    message._addUInt32AttributeValue(kHVXStunAttrChannelNumber, 0x40010000);
    message._addUInt32AttributeValue(kHVXStunAttrLifetime, 600);
  } else {
    message._addBinaryDataAttributeValue(kHVXStunAttrData, kStunBenchData);
  }
  // Holds the place of the 20-byte SHA-1 digest, added last because the digest covers what comes
  // before it. The key must be set before the write.
  static const uint8_t kPlaceholder[20] = {};
  message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, kPlaceholder);
  message.setKey(hvx::Data(kStunBenchKey, kStunBenchKey + 16));
  int32_t length = 0;
  // A failed write stops the program, so no time is reported for a message that was not built.
  if (!message.writeOutputLengthInternal(buffer, &length, false)) std::abort();
  return length;
}

// The libnice side: one agent and one transaction ID, reused for each message so that the loops do
// not pay for setting up an agent.
class StunBenchNice {
 public:
  StunBenchNice() {
    // Checks the digest under the key the validater gives, without asking for USERNAME.
    stun_agent_init(&agent_, kStunBenchKnown, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_FORCE_VALIDATER);
    // libnice's ID is 16 bytes: the 4-byte magic cookie, then our 12. stun_message_init copies it
    // as it is, so the cookie has to be in place here.
    std::memcpy(id_, "\x21\x12\xA4\x42", 4);
    std::memcpy(id_ + 4, kStunBenchTID, 12);
  }

  size_t encode(int kind, std::vector<uint8_t>& buffer) {
    StunMessage message{};
    // stun_message_init works on a buffer already attached and does not set the agent, so these
    // fields are filled in first.
    message.agent = &agent_;
    message.buffer = buffer.data();
    message.buffer_len = buffer.size();
    if (kind == kStunBenchBinding) {
      stun_message_init(&message, STUN_REQUEST, STUN_BINDING, id_);
      stun_message_append32(&message, static_cast<StunAttribute>(0x8007), 5);
    } else if (kind == kStunBenchAllocBindSuccess) {
      stun_message_init(&message, STUN_RESPONSE, kStunBenchAllocBindMethod, id_);
      sockaddr_storage mapped{};
      const sockaddr_in v4 = stunBenchMapped();
      std::memcpy(&mapped, &v4, sizeof(v4));
      stun_message_append_xor_addr(&message, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &mapped, sizeof(v4));
      stun_message_append32(&message, STUN_ATTRIBUTE_CHANNEL_NUMBER, 0x40010000);
      stun_message_append32(&message, STUN_ATTRIBUTE_LIFETIME, 600);
    } else {
      stun_message_init(&message, STUN_INDICATION, STUN_IND_DATA, id_);
      stun_message_append_bytes(&message, STUN_ATTRIBUTE_DATA, kStunBenchData.data(), kStunBenchData.size());
    }
    // Appends MESSAGE-INTEGRITY under the key and returns the full length, or 0 on failure. No
    // FINGERPRINT follows, as the agent was not set up to use one.
    const size_t length = stun_agent_finish_message(&agent_, &message, kStunBenchKey, sizeof(kStunBenchKey));
    // Finishing a request saves its ID in the agent's fixed table. Without this the table would
    // fill after enough passes and finishing would then return 0.
    if (kind == kStunBenchBinding) stun_agent_forget_transaction(&agent_, id_);
    return length;
  }

  // Validation (digest included) and the read of the attribute a link uses first.
  bool decode(int kind, std::vector<uint8_t>& bytes, size_t length) {
    // A successful validation uses up the saved entry, so a second pass without this would find an
    // unmatched response.
    if (kind == kStunBenchAllocBindSuccess) armResponse();
    StunMessage message{};
    if (stun_agent_validate(&agent_, &message, bytes.data(), length, validater, nullptr) != STUN_VALIDATION_SUCCESS) {
      return false;
    }
    if (kind == kStunBenchBinding) {
      uint32_t rat = 0;
      return stun_message_find32(&message, static_cast<StunAttribute>(0x8007), &rat) == STUN_MESSAGE_RETURN_SUCCESS;
    }
    if (kind == kStunBenchAllocBindSuccess) {
      sockaddr_storage mapped{};
      // Holds the room available on the way in and the address length on the way out.
      socklen_t mappedLength = sizeof(mapped);
      return stun_message_find_xor_addr(&message, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &mapped, &mappedLength) ==
             STUN_MESSAGE_RETURN_SUCCESS;
    }
    uint16_t dataLength = 0;
    // Gives a pointer into the message, or null when the attribute is absent; the 1200 bytes are
    // not copied.
    return stun_message_find(&message, STUN_ATTRIBUTE_DATA, &dataLength) != nullptr;
  }

 private:
  // A response validates only against a request the agent sent; a saved entry is re-armed
  // before each pass (one store).
  void armResponse() {
    // The first slot can be overwritten freely, as a decode run has no requests of its own
    // waiting. ID and method must both equal the message's for the entry to match.
    StunAgentSavedIds& saved = agent_.sent_ids[0];
    std::memcpy(saved.id, id_, sizeof(id_));
    saved.method = kStunBenchAllocBindMethod;
    saved.key = kStunBenchKey;
    saved.key_len = sizeof(kStunBenchKey);
    saved.long_term_valid = false;
    saved.valid = true;
  }

  static bool validater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* length, void*) {
    *password = kStunBenchKey;
    *length = sizeof(kStunBenchKey);
    // True tells libnice that a key was supplied; the digest comparison is still its own work.
    return true;
  }

  StunAgent agent_{};
  StunTransactionId id_{};
};

bool stunBenchOursDecode(int kind, const std::vector<uint8_t>& bytes, int32_t length) {
  HVXStunMessage message(0);
  // Parsing and the digest check are separate calls over the same raw bytes; both must succeed
  // before an attribute is read, as in the libnice decode.
  if (!message.readInputLengthInternal(bytes.data(), length, false) ||
      !HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunBenchKey, bytes.data(), length)) {
    return false;
  }
  HVXStunAttribute attribute;
  // The same attribute per kind that StunBenchNice::decode looks up, so both sides do matching
  // work.
  const uint16_t first = kind == kStunBenchBinding            ? kHVXStunAttrCellularRAT
                         : kind == kStunBenchAllocBindSuccess ? kHVXStunAttrXORMappedAddress
                                                              : kHVXStunAttrData;
  return message.getAttributeAttribute(first, &attribute);
}

void StunEncode(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  // Large enough for the biggest message, the data indication: 20 header + 4 + 1200 data + 4 + 20
  // integrity = 1248 bytes.
  std::vector<uint8_t> buffer(1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stunBenchOursEncode(kind, buffer));
    // Makes the compiler treat the buffer's contents as observed, so the writes are not dropped.
    benchmark::ClobberMemory();
  }
}

void StunEncode_Baseline(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  StunBenchNice nice;
  std::vector<uint8_t> buffer(1500);
  std::vector<uint8_t> ours(1500);
  const size_t length = nice.encode(kind, buffer);
  const int32_t oursLength = stunBenchOursEncode(kind, ours);
  // Lengths are compared first, so memcmp runs only over equally long messages and a libnice
  // failure (0) is caught too. Without equal bytes the ratio would compare different work.
  if (length != static_cast<size_t>(oursLength) || std::memcmp(buffer.data(), ours.data(), length) != 0) {
    state.SkipWithError("libnice and our codec write different bytes");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(nice.encode(kind, buffer));
    benchmark::ClobberMemory();
  }
}

void StunDecodeVerify(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes(1500);
  const int32_t length = stunBenchOursEncode(kind, bytes);
  // Checked once before timing, since the loop does not look at the result and a rejected message
  // would give a misleadingly short time.
  if (!stunBenchOursDecode(kind, bytes, length)) {
    state.SkipWithError("our codec does not read its own message");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(stunBenchOursDecode(kind, bytes, length));
}

void StunDecodeVerify_Baseline(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  StunBenchNice nice;
  std::vector<uint8_t> bytes(1500);
  // libnice is given our encoder's bytes, so this also shows that it accepts them.
  const int32_t length = stunBenchOursEncode(kind, bytes);
  if (!nice.decode(kind, bytes, static_cast<size_t>(length))) {
    state.SkipWithError("libnice does not validate the message");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(nice.decode(kind, bytes, static_cast<size_t>(length)));
}

// OpenSSL's HMAC-SHA1 over the bytes the digest covers: a context made once, keyed and
// finished per message.
void StunRawHmacSha1(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes(1500);
  const int32_t length = stunBenchOursEncode(kind, bytes);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  char digestName[] = "SHA1";
  // Size 0 lets OpenSSL take the string's own length. The digest has to be chosen before the key
  // is set in the loop.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(context, params);
  uint8_t digest[20];
  size_t digestLength = 0;
  for (auto _ : state) {
    EVP_MAC_init(context, kStunBenchKey, sizeof(kStunBenchKey), nullptr);
    // Leaves out the closing MESSAGE-INTEGRITY, 4 header bytes and 20 of digest: for the data
    // indication 1248 - 24 = 1224 bytes are hashed.
    EVP_MAC_update(context, bytes.data(), static_cast<size_t>(length) - 24);
    EVP_MAC_final(context, digest, &digestLength, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
}

// DenseRange includes both ends, giving the arguments 0, 1 and 2. The names must differ only by
// "_Baseline" for the reporter to pair them, as StunEncode/1 with StunEncode_Baseline/1.
BENCHMARK(StunEncode)->DenseRange(0, 2);
BENCHMARK(StunEncode_Baseline)->DenseRange(0, 2);
BENCHMARK(StunDecodeVerify)->DenseRange(0, 2);
BENCHMARK(StunDecodeVerify_Baseline)->DenseRange(0, 2);
// Has no twin, so it appears with its time but without a ratio.
BENCHMARK(StunRawHmacSha1)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
