// OTR sessions protect every paired-device message and negotiate once per session. Protect and
// expose of 1 KiB and 16 KiB are measured beside raw AES-256-GCM (OpenSSL EVP) on the same
// bytes; one handshake to ready beside the raw X25519, HKDF-SHA256 and Ed25519 calls it makes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"

namespace {

using OTRBenchBytes = std::vector<uint8_t>;

// Times a session's protect, expose and handshake next to bare OpenSSL calls for the same byte
// counts. The pair holds two identities and a session for each side; makeSessions has to run
// before handshake, which passes the packets between the two in memory. Protect and expose share
// one ready pair for the whole process, so its session state carries over between runs, while the
// handshake benchmark has its own pair and renews the sessions in each iteration. A failed session
// call aborts, so no time is reported for broken work.
struct OTRBenchPair {
  std::shared_ptr<CRNFullIdentity> a = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNFullIdentity> b = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNOTRSession> sa, sb;

  // Each session gets its own side's full identity and the public identity of the other. A second
  // call replaces sa and sb, which gives the pair fresh sessions to negotiate.
  void makeSessions() {
    sa = CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr);
    sb = CRNFullIdentityCreateOTRSessionWithFlags(b, CRNPublicIdentityCopyFromPrivate(a, nullptr), 2, nullptr);
  }
  // Three packets cross: sa's start makes sb write reply, reply makes sa write confirm, and
  // confirm goes back to sb. The && chain stops at the first non-zero status, so no step runs
  // after a failed one. Readiness is asked of sb, which handles the last packet.
  bool handshake() {
    OTRBenchBytes start, reply, confirm, none;
    return CRNOTRSAppendStartPacket(sa, start) == 0 && CRNOTRSProcessPacket(sb, start, reply) == 0 &&
           CRNOTRSProcessPacket(sa, reply, confirm) == 0 && CRNOTRSProcessPacket(sb, confirm, none) == 0 &&
           CRNOTRSGetIsReadyForMessages(sb);
  }
};

// The lambda runs once, on the first call, so the handshake stays out of the timed loops even when
// the library calls a benchmark function several times. The pair lives until the process ends.
OTRBenchPair& otrBenchReadyPair() {
  static OTRBenchPair* pair = [] {
    auto* made = new OTRBenchPair;
    made->makeSessions();
    if (!made->handshake()) abort();
    return made;
  }();
  return *pair;
}

const OTRBenchBytes kOTRBenchKey(32, 1), kOTRBenchNonce(12, 2), kOTRBenchHeader(18, 4);

void rawSeal(const OTRBenchBytes& message, OTRBenchBytes& out) {
  // The tag follows the ciphertext: a 1024-byte message gives 1040 bytes, an empty one just the 16
  // of the tag.
  out.resize(message.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kOTRBenchKey.data(), kOTRBenchNonce.data());
  // A null output marks these bytes as additional authenticated data, which must go in before the
  // message.
  EVP_EncryptUpdate(ctx, nullptr, &n, kOTRBenchHeader.data(), static_cast<int>(kOTRBenchHeader.size()));
  EVP_EncryptUpdate(ctx, out.data(), &n, message.data(), static_cast<int>(message.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + message.size());
  EVP_CIPHER_CTX_free(ctx);
}

// Returns true only if the tag matches. out is filled before that check, so its bytes count only
// on success. sealed must hold at least 16 bytes, because the unsigned subtraction would wrap.
bool rawOpen(const OTRBenchBytes& sealed, OTRBenchBytes& out) {
  const size_t length = sealed.size() - 16;
  out.resize(length);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kOTRBenchKey.data(), kOTRBenchNonce.data());
  EVP_DecryptUpdate(ctx, nullptr, &n, kOTRBenchHeader.data(), static_cast<int>(kOTRBenchHeader.size()));
  EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(length));
  // The expected tag has to be set before the final call, which compares it with the computed one.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + length));
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void OTRProtect_Baseline(benchmark::State& state) {
  const OTRBenchBytes message(static_cast<size_t>(state.range(0)), 3);
  OTRBenchBytes out;
  for (auto _ : state) {
    rawSeal(message, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void OTRProtect(benchmark::State& state) {
  const OTRBenchBytes message(static_cast<size_t>(state.range(0)), 3);
  OTRBenchPair& pair = otrBenchReadyPair();
  OTRBenchBytes out;
  for (auto _ : state) {
    out.clear();
    if (CRNOTRSSignAndProtectMessage(pair.sa, message, out) != 0) abort();
    benchmark::DoNotOptimize(out.data());
  }
}

void OTRExpose_Baseline(benchmark::State& state) {
  const OTRBenchBytes message(static_cast<size_t>(state.range(0)), 3);
  OTRBenchBytes sealed, out;
  rawSeal(message, sealed);
  for (auto _ : state) {
    if (!rawOpen(sealed, out)) abort();
    benchmark::DoNotOptimize(out.data());
  }
}

void OTRExpose(benchmark::State& state) {
  const OTRBenchBytes message(static_cast<size_t>(state.range(0)), 3);
  OTRBenchPair& pair = otrBenchReadyPair();
  // Each message opens once: seal a batch outside the timing and open them in turn.
  constexpr size_t kBatch = 256;
  std::vector<OTRBenchBytes> sealed(kBatch);
  // Starting at kBatch makes the first iteration fill the batch. A run of 300 iterations seals at
  // iterations 0 and 256, opens 300 messages in sealing order and leaves 212 unopened.
  size_t next = kBatch;
  OTRBenchBytes out;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& m : sealed) {
        m.clear();
        if (CRNOTRSSignAndProtectMessage(pair.sa, message, m) != 0) abort();
      }
      next = 0;
      state.ResumeTiming();
    }
    out.clear();
    if (CRNOTRSVerifyAndExposeMessage(pair.sb, sealed[next++], out) != 0) abort();
    benchmark::DoNotOptimize(out.data());
  }
}

EVP_PKEY* rawGenerate(const char* type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void rawDerive(EVP_PKEY* own, EVP_PKEY* peer, uint8_t* out) {
  size_t length = 32;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, out, &length);
  EVP_PKEY_CTX_free(ctx);
}

void rawSign(EVP_PKEY* key, const uint8_t* message, size_t length, uint8_t* signature) {
  size_t signatureLength = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest is null because Ed25519 does its own hashing; OpenSSL then takes the message in one
  // call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, signature, &signatureLength, message, length);
  EVP_MD_CTX_free(ctx);
}

bool rawVerify(EVP_PKEY* key, const uint8_t* message, size_t length, const uint8_t* signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
  const bool ok = EVP_DigestVerify(ctx, signature, 64, message, length) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Extracts and expands in one derive call. No salt is set, so HKDF falls back to zeros, and
// outLength says how much to expand: 96 bytes take three SHA-256 blocks of 32.
void rawHkdf(const uint8_t* material, size_t length, uint8_t* out, size_t outLength) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(ctx, material, static_cast<int>(length));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("hvx-otr-1 keys"), 14);
  EVP_PKEY_derive(ctx, out, &outLength);
  EVP_PKEY_CTX_free(ctx);
}

// The raw calls of one handshake: two ephemeral keys, four X25519 agreements, two HKDFs, two
// signatures and their checks, and the confirmation seal and open.
void OTRHandshake_Baseline(benchmark::State& state) {
  // The signing and static keys live across all iterations; only the ephemeral ones are made and
  // freed inside the timed loop.
  EVP_PKEY* signA = rawGenerate("ED25519");
  EVP_PKEY* signB = rawGenerate("ED25519");
  EVP_PKEY* staticA = rawGenerate("X25519");
  EVP_PKEY* staticB = rawGenerate("X25519");
  const OTRBenchBytes transcript(180, 5), empty;
  for (auto _ : state) {
    uint8_t secrets[4][32], keys[2][96], signature[2][64];
    EVP_PKEY* ephemeralA = rawGenerate("X25519");
    rawSign(signA, transcript.data(), transcript.size(), signature[0]);
    EVP_PKEY* ephemeralB = rawGenerate("X25519");
    if (!rawVerify(signA, transcript.data(), transcript.size(), signature[0])) abort();
    rawDerive(ephemeralB, ephemeralA, secrets[0]);
    rawDerive(staticB, staticA, secrets[1]);
    // The rows of secrets lie next to each other, so 64 bytes from secrets[0] take in secrets[1]
    // too; the other side's call starts at secrets[2] in the same way.
    rawHkdf(secrets[0], 64, keys[0], 96);
    rawSign(signB, transcript.data(), transcript.size(), signature[1]);
    if (!rawVerify(signB, transcript.data(), transcript.size(), signature[1])) abort();
    rawDerive(ephemeralA, ephemeralB, secrets[2]);
    rawDerive(staticA, staticB, secrets[3]);
    rawHkdf(secrets[2], 64, keys[1], 96);
    OTRBenchBytes tag, opened;
    rawSeal(empty, tag);
    if (!rawOpen(tag, opened)) abort();
    benchmark::DoNotOptimize(keys);
    EVP_PKEY_free(ephemeralA);
    EVP_PKEY_free(ephemeralB);
  }
  for (EVP_PKEY* key : {signA, signB, staticA, staticB}) EVP_PKEY_free(key);
}

void OTRHandshake(benchmark::State& state) {
  // The identities are created once, outside the timing; making and replacing the sessions is
  // timed together with the handshake.
  OTRBenchPair pair;
  for (auto _ : state) {
    pair.makeSessions();
    if (!pair.handshake()) abort();
  }
}

}  // namespace

BENCHMARK(OTRProtect_Baseline)->Arg(1024)->Arg(16384);
BENCHMARK(OTRProtect)->Arg(1024)->Arg(16384);
BENCHMARK(OTRExpose_Baseline)->Arg(1024)->Arg(16384);
BENCHMARK(OTRExpose)->Arg(1024)->Arg(16384);
BENCHMARK(OTRHandshake_Baseline);
BENCHMARK(OTRHandshake);

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
