// Opening a peer's message through the scheme (store identity, verify and expose, the message
// hash and the hash store) against a raw verify-and-expose plus one SQLite insert of the same
// schema; and the paired-device layer's wrap against raw AES-128-CBC of the payload plus one
// sign-and-protect of a 16-byte key.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/crypto/AesCipher.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using FullIdentity = std::shared_ptr<CRNFullIdentity>;

// The null second argument means no error detail is asked for. World calls this for the peer, the
// local side and the watch, so each run works with fresh keys.
FullIdentity newIdentity() { return CRNFullIdentityCreateWithProtClass(CRNProtClass::A, nullptr); }
std::shared_ptr<CRNPublicIdentity> publicOf(const FullIdentity& identity) {
  return CRNPublicIdentityCopyFromPrivate(identity, nullptr);
}
Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// Both lookups answer the one identity in me, whatever protection class is asked for. World seals
// its messages to the public half of me and the baselines use me directly, so scheme and baseline
// work with the same private keys.
class Keys final : public hvx::testing::StubKeyManager {
 public:
  FullIdentity copyCryptoneIdentity() override { return me; }
  FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t) override { return me; }
  FullIdentity me = newIdentity();
};

class Watch final : public hvx::test::FakePairingManager {
 public:
  // The unique ID is ignored, so the name "watch" in the benchmark is just a label. Each call
  // builds the record anew and derives the public identity again, and that work counts towards the
  // timed wrap whenever the wrap asks for the record.
  std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string&) const override {
    hvx::ValueDictionary record;
    record.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(publicOf(watch)->publicData()));
    return record;
  }
  FullIdentity watch = newIdentity();
};

// The loops index messages modulo this count, so iteration 4096 opens message 0 again and from
// there on the hashes repeat.
constexpr size_t kPool = 4096;

struct World {
  // Members are built in the order they are declared, so the engine exists before the identities,
  // the helpers and everything the constructor body installs.
  platform::ProductionEngine engine;
  hvx::test::TemporaryRoot root{"hvx-bench-schemes"};
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  std::shared_ptr<Watch> pairing = std::make_shared<Watch>();
  FullIdentity peer = newIdentity();
  std::shared_ptr<hvx::encryption::HVXEncryptionHelpers> helpers = hvx::encryption::HVXEncryptionHelpers::create();
  std::vector<Bytes> messages;  // distinct messages from the peer, so the hash store grows as in use
  sqlite3* baselineDb = nullptr;
  sqlite3_stmt* baselineInsert = nullptr;

  // The body first makes the temporary root ready, then installs the instances, stores the peer's
  // public key, seals the pool and at last opens the baseline's database. The sealing needs
  // keys->me and peer, which the member initialisers have already made.
  World() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    (void)root.ready();
    hvx::Instances::installForTesting<::HVXPeerIDManager>(std::make_shared<hvx::test::RecordingPeerIDManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
    hvx::Instances::installForTesting<HVXPairingManager>(pairing);
    hvx::Instances::installForTesting<HVXMessageHashStore>(
        HVXMessageHashStore::open(root.path() / "state" / "message-hashes.db"));
    auto store = hvx::encryption::HVXPublicKeyStorage::create();
    // The token, the two URIs and the service are the same strings that DecryptWithDuplicateCheck
    // passes. They have to stay equal on both sides, because they are what ties a message to the
    // peer's stored key.
    store->storePublicKeyForTokenForURIFromURIForService(publicOf(peer)->publicData(), text("token"),
                                                         std::string("peer"), std::string("me"), "com.vexlo.torvik");
    hvx::Instances::installForTesting<::HVXPublicKeyStorage>(store);
    // The fill byte is i cut to eight bits, so messages 0 and 256 hold the same 1024 plaintext
    // bytes. What tells such a pair apart is the sealing, not the content.
    for (size_t i = 0; i < kPool; ++i) {
      Bytes sealed;
      CRNSignAndProtectMessage(Bytes(1024, static_cast<uint8_t>(i)), peer, publicOf(keys->me), sealed, nullptr);
      messages.push_back(std::move(sealed));
    }
    // SQLite creates a missing database file but not a missing directory, so "state" has to exist
    // by this point. The message hash store opened above lives in the same directory.
    const std::string file = (root.path() / "state" / "baseline.db").string();
    sqlite3_open(file.c_str(), &baselineDb);
    // With WAL and synchronous NORMAL a commit is appended to the log without a sync of its own.
    // WITHOUT ROWID stores the rows in the primary key's tree, and the date index is a second
    // tree, so one insert writes to both.
    sqlite3_exec(baselineDb,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE hashes(hash BLOB PRIMARY KEY NOT NULL, created REAL NOT NULL) WITHOUT ROWID;"
                 "CREATE INDEX hashes_by_date ON hashes(created);",
                 nullptr, nullptr, nullptr);
    // The statement is prepared once, which keeps parsing out of the timed loop. The upsert is
    // needed because hashes repeat after kPool messages and in later runs: a plain INSERT would
    // then fail on the primary key, while this one moves the date.
    sqlite3_prepare_v2(baselineDb,
                       "INSERT INTO hashes(hash, created) VALUES(?1, ?2) ON CONFLICT(hash) DO UPDATE SET created = "
                       "excluded.created",
                       -1, &baselineInsert, nullptr);
  }
};

World& world() {
  // Built on first use, ahead of the caller's timed loop, and shared by the four benchmarks. It is
  // not deleted, so no member destructor runs during static destruction at exit.
  static World* w = new World();
  return *w;
}

void DecryptWithDuplicateCheck(benchmark::State& state) {
  World& w = world();
  // Each run starts again at message 0, while the hash store in World keeps what earlier runs put
  // into it.
  size_t next = 0;
  const std::optional<hvx::Data> token = text("token");
  for (auto _ : state) {
    int64_t error = 0;
    std::optional<hvx::Data> plain =
        w.helpers->decryptMessageForURIFromURIForServiceFromTokenEncryptionTypePriorityError(
            w.messages[next++ % kPool], std::string("peer"), std::string("me"), std::string("com.vexlo.torvik"),
            token, 1, 200, &error);
    benchmark::DoNotOptimize(plain);
  }
}

void DecryptWithDuplicateCheck_Baseline(benchmark::State& state) {
  World& w = world();
  // The sender's public identity is derived once before the loop, so the baseline pays for no key
  // lookup or key parsing per message.
  const std::shared_ptr<CRNPublicIdentity> sender = publicOf(w.peer);
  size_t next = 0;
  double date = 0;
  for (auto _ : state) {
    // A reference into the pool, whose elements stay put once World is built. That lets
    // SQLITE_STATIC below bind the bytes without a copy. The message has to be at least 32 bytes
    // long, as its last 32 serve as the key.
    const Bytes& message = w.messages[next++ % kPool];
    Bytes plain;
    CRNVerifyAndExposeMessage(message, sender, w.keys->me, plain, nullptr);
    // One row per message, keyed by 32 bytes as the message hash is.
    sqlite3_bind_blob(w.baselineInsert, 1, message.data() + message.size() - 32, 32, SQLITE_STATIC);
    // The dates run 1, 2, 3 and so on, so each new index entry sorts after the ones written
    // earlier in the same run.
    sqlite3_bind_double(w.baselineInsert, 2, date += 1);
    sqlite3_step(w.baselineInsert);
    // A statement that has been stepped must be reset before it can be bound again, otherwise the
    // binds of the next round fail with SQLITE_MISUSE.
    sqlite3_reset(w.baselineInsert);
    benchmark::DoNotOptimize(plain.data());
  }
}

void WrapForPairedDevice(benchmark::State& state) {
  World& w = world();
  const Bytes payload(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    int64_t error = 0;
    std::optional<hvx::Data> wire =
        w.helpers->encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
            payload, "watch", "com.vexlo.torvik", 1, 1, 300, &error);
    benchmark::DoNotOptimize(wire);
  }
  // Only payload bytes are counted, so the throughput does not include what the wrapping adds.
  // With 1024 bytes and 1000 iterations this reports 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void WrapForPairedDevice_Baseline(benchmark::State& state) {
  World& w = world();
  const Bytes payload(static_cast<size_t>(state.range(0)), 0x42);
  const std::shared_ptr<CRNPublicIdentity> recipient = publicOf(w.pairing->watch);
  static const std::array<uint8_t, 16> zeroIV{};
  for (auto _ : state) {
    // A new key is drawn each round and only these 16 bytes go through the sign-and-protect step.
    // Its cost therefore stays the same for every payload size, while the AES cost grows with the
    // payload.
    Bytes key(16);
    hvx::crypto::secureRandomFill(key);
    auto sealedPayload = hvx::crypto::aesCBCEncrypt(key, zeroIV, payload);
    Bytes sealedKey;
    CRNSignAndProtectMessage(key, w.keys->me, recipient, sealedKey, nullptr);
    benchmark::DoNotOptimize(sealedKey.data());
    benchmark::DoNotOptimize(sealedPayload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(DecryptWithDuplicateCheck_Baseline);
BENCHMARK(DecryptWithDuplicateCheck);
// Both wrap benchmarks take the same three sizes, so each size has a counterpart to be compared
// with.
BENCHMARK(WrapForPairedDevice_Baseline)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(WrapForPairedDevice)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
