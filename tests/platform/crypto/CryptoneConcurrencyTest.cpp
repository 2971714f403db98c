/*
 * Stresses the crypto layer from several threads at once. Every test sends its work through
 * onThreads, which lines up four threads, lets them go together and joins them, so the checks
 * after it read settled results. Inside the threads, outcomes are counted in atomics and compared
 * with zero at the end. The tests cover first use of the primitives, a purge racing with readers
 * of one shared identity, one key pair shared for signing, and a key pool refilled in the
 * background.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/EphemeralKeyPool.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/PublicKeySignature.h"
#include "platform/crypto/RegistrationKeyPair.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hvx::crypto::SignatureDigest;

// The purge test gives threads 0 and 1 roles of their own, so this must stay at 2 or more.
constexpr int kThreads = 4;

// Runs `body(threadIndex)` on kThreads threads released together, and waits for all of them.
template <typename Body>
void onThreads(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop variable moves on while threads start. The other
    // captures are references, valid because the join below runs before this function returns.
    threads.emplace_back([&, t] {
      // Each thread reports in, then spins until the count reaches kThreads, so no body starts
      // while others are still being created.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// First use from several threads at once: the ciphers and digests are fetched once, lazily.
TEST(CryptoConcurrency, PrimitivesFromManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  onThreads([&](int t) {
    // Keys differ by thread (thread 2 uses 32 bytes of 0x02), so cipher state leaking between
    // threads would make an open fail.
    const Bytes key(32, static_cast<uint8_t>(t)), nonce(12, 7), message(100, 1);
    for (int i = 0; i < 50; ++i) {
      auto sealed = hvx::crypto::aesGCMSeal(key, nonce, {}, message);
      // A failed seal is passed on as the result, so an empty value is not dereferenced and the
      // check below counts it.
      auto opened = sealed ? hvx::crypto::aesGCMOpen(key, nonce, {}, *sealed) : sealed;
      auto derived = hvx::crypto::hkdfSHA256(key, {}, message, 32);
      auto tag = hvx::crypto::hmacSHA256(key, message);
      if (!opened || *opened != message || !derived || !tag) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// Every call either works completely or fails with -25304; once a thread has seen the purge,
// it never sees the identity work again; keys taken before the purge keep signing.
TEST(CryptoConcurrency, PurgeWhileOtherThreadsUseTheIdentity) {
  auto identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::C, nullptr);
  ASSERT_TRUE(identity);
  auto publicIdentity = CRNPublicIdentityCopyFromPrivate(identity, nullptr);
  ASSERT_TRUE(publicIdentity);
  std::atomic<int> wrongResults{0};
  std::atomic<int> workedAfterPurgeSeen{0};
  onThreads([&](int t) {
    bool sawPurge = false;
    const Bytes message = {static_cast<uint8_t>(t), 1, 2, 3};
    for (int i = 0; i < 200; ++i) {
      // Thread 0 purges halfway, after rounds 0 to 99. The other threads may be at any round then.
      if (t == 0 && i == 100) {
        EXPECT_TRUE(CRNFIPurgeFromKeychain(identity, nullptr));
      }
      // Flips the class between A (odd rounds) and D (even rounds) to add writes to the race. The
      // result is ignored because refusal is expected after the purge.
      if (t == 1) CRNFIUpdateProtClass(identity, i % 2 ? CRNProtClass::A : CRNProtClass::D, nullptr);
      Bytes serialized;
      CRNError error;
      bool serializedOK = CRNFIAppendSerialization(identity, serialized, &error);
      if (serializedOK) {
        if (sawPurge) workedAfterPurgeSeen.fetch_add(1);
        // Checks that a concurrent class change or purge never yields a torn serialization: it
        // must have full length and parse again.
        if (serialized.size() != 76 || !CRNFullIdentityCreateFromData(serialized, nullptr)) wrongResults.fetch_add(1);
      } else {
        sawPurge = true;
        if (error.code != kCRNErrorInvalidItemRef || !serialized.empty()) wrongResults.fetch_add(1);
      }
      // The purge may land between the serialization above and this call, so success followed by
      // null is legal. The reverse order is what workedAfterPurgeSeen counts.
      auto state = identity->state(nullptr);
      if (state) {
        if (sawPurge) workedAfterPurgeSeen.fetch_add(1);
        auto signature = hvx::crypto::signMessage(state->signingKey, SignatureDigest::none, message);
        state.reset();  // a purge may now run while the signature is checked
        // The public identity was copied before the threads started, so verification does not
        // depend on the purged object.
        if (!signature || !hvx::crypto::verifyMessageSignature(publicIdentity->signingKey(), SignatureDigest::none,
                                                               message, *signature)) {
          wrongResults.fetch_add(1);
        }
      } else {
        sawPurge = true;
      }
    }
  });
  EXPECT_EQ(wrongResults.load(), 0);
  EXPECT_EQ(workedAfterPurgeSeen.load(), 0);
  EXPECT_TRUE(identity->isPurged());
  CRNError error;
  EXPECT_EQ(CRNFICopyProtClass(identity, &error), std::nullopt);
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
}

TEST(CryptoConcurrency, OneRegistrationKeySignsOnManyThreads) {
  auto pair = hvx::crypto::RegistrationKeyPair::generate();
  ASSERT_TRUE(pair);
  std::atomic<int> failures{0};
  onThreads([&](int t) {
    const Bytes message = {static_cast<uint8_t>(t), 9};
    for (int i = 0; i < 10; ++i) {
      auto signature = hvx::crypto::signMessage(pair->privateKey(), SignatureDigest::sha256, message);
      if (!signature ||
          !hvx::crypto::verifyMessageSignature(pair->publicKey(), SignatureDigest::sha256, message, *signature)) {
        failures.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// Takes on many threads while refills run on threads of their own: no key is handed out twice.
TEST(CryptoConcurrency, KeysAheadFromManyThreadsAreEachHandedOutOnce) {
  hvx::crypto::EphemeralKeyPool pool;
  std::mutex refillMutex;
  // Destroying a joinable std::thread ends the process, so whatever lands here must be joined
  // before the test returns.
  std::vector<std::thread> refillThreads;
  pool.setRefillRunner(
      [&](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(refillMutex);
        refillThreads.emplace_back(std::move(work));
      },
      8);
  constexpr int kTakesPerThread = 40;
  std::mutex seenMutex;
  std::set<Bytes> seen;
  std::atomic<int> failures{0};
  onThreads([&](int) {
    for (int i = 0; i < kTakesPerThread; ++i) {
      auto key = pool.take();
      // A failed take becomes a failed result, so the one check below covers both steps.
      auto bytes = key ? hvx::crypto::rawPublicKeyBytes(key.value()) : hvx::crypto::CryptoResult<Bytes>(
                                                                          hvx::crypto::CryptoError::backendFailure);
      // Locked only after the key work, so takes still overlap and just the set is serialized.
      std::lock_guard<std::mutex> lock(seenMutex);
      if (!bytes || !seen.insert(bytes.value()).second) failures.fetch_add(1);
    }
  });
  pool.setRefillRunner(nullptr);  // a refill still running stops at its next key
  // Threads are swapped out under the lock but joined without it, so a runner call made meanwhile
  // can still get the mutex. The loop ends when a pass finds nothing new.
  for (;;) {
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(refillMutex);
      joining.swap(refillThreads);
    }
    if (joining.empty()) break;
    for (std::thread& thread : joining) thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 40 takes must leave 160 distinct keys.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kTakesPerThread));
}

}  // namespace
