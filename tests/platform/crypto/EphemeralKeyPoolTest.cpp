// Keys made ahead of time for sealing: each is handed out once, a pool copied by fork hands
// none of its keys to the child, refills are asked for below half the target and never twice at
// once, and a sealed message takes its ephemeral key from the process's pool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/EphemeralKeyPool.h"
#include "platform/crypto/ProtectedMessageFormat.h"

namespace {

using hvx::crypto::EphemeralKeyPool;
using Bytes = std::vector<uint8_t>;

// Refill work kept until the test runs it, as a background queue would run it later.
struct HeldRefills {
  std::vector<std::function<void()>> work;
  // The returned function keeps a pointer to this object, so the object must still exist whenever
  // the pool asks for a refill.
  EphemeralKeyPool::RefillRunner runner() {
    return [this](std::function<void()> refill) { work.push_back(std::move(refill)); };
  }
  void runAll() {
    // The list is emptied before anything runs: a refill that leads to another request then
    // appends to `work`, not to the vector being walked, and that request waits for the next
    // runAll.
    std::vector<std::function<void()>> now;
    now.swap(work);
    for (auto& refill : now) refill();
  }
};

// Gives an empty vector when the key's bytes cannot be read, which callers notice as a repeated
// set entry or a wrong length.
Bytes publicBytesOf(const hvx::crypto::KeyRef& key) {
  auto bytes = hvx::crypto::rawPublicKeyBytes(key);
  return bytes ? bytes.value() : Bytes();
}

TEST(EphemeralKeyPoolTest, EveryKeyIsFreshAndHandedOutOnceWithOrWithoutKeysAhead) {
  struct Case {
    const char* name;
    bool ahead;
  };
  for (const Case& c : {Case{"made on the spot", false}, Case{"made ahead", true}}) {
    SCOPED_TRACE(c.name);
    EphemeralKeyPool pool;
    HeldRefills refills;
    std::set<Bytes> seen;
    if (c.ahead) {
      pool.setRefillRunner(refills.runner(), 8);
      auto first = pool.take();  // the first take is made on the spot and asks for the first keys
      ASSERT_TRUE(first);
      seen.insert(publicBytesOf(first.value()));
      refills.runAll();
      EXPECT_EQ(pool.available(), 8u);
    }
    // Twenty takes exceed the eight keys made ahead, so the second case also covers keys made
    // after the first refill.
    for (int i = 0; i < 20; ++i) {
      auto key = pool.take();
      ASSERT_TRUE(key);
      EXPECT_TRUE(hvx::crypto::isCurveKey(key.value(), hvx::crypto::CurveKeyType::x25519));
      EXPECT_TRUE(hvx::crypto::holdsPrivateKey(key.value()));
      EXPECT_TRUE(seen.insert(publicBytesOf(key.value())).second) << "key " << i << " was handed out before";
      refills.runAll();
    }
    // Without a runner nothing is ever stocked, however many keys were taken.
    if (!c.ahead) {
      EXPECT_EQ(pool.available(), 0u);
    }
  }
}

TEST(EphemeralKeyPoolTest, ARefillIsAskedBelowHalfTheTargetAndOnlyOnceAtATime) {
  EphemeralKeyPool pool;
  HeldRefills refills;
  pool.setRefillRunner(refills.runner(), 8);
  EXPECT_TRUE(refills.work.empty()) << "no keys are made before the first take";
  ASSERT_TRUE(pool.take());
  ASSERT_EQ(refills.work.size(), 1u);
  refills.runAll();
  // Four takes bring the stock from 8 to 4, exactly half, which must not ask for a refill yet.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.take());
  EXPECT_TRUE(refills.work.empty()) << "4 of 8 left is not below half";
  // These takes go from 4 down to 0. The request made on the way is held and not run, so the later
  // takes, though also below half, must not add a second one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.take());
  EXPECT_EQ(refills.work.size(), 1u) << "one refill for the whole run below half";
  ASSERT_TRUE(pool.take());  // empty: made on the spot
  EXPECT_EQ(refills.work.size(), 1u);
  refills.runAll();
  EXPECT_EQ(pool.available(), 8u);

  pool.setRefillRunner(nullptr);
  EXPECT_EQ(pool.available(), 0u) << "stopping the refills drops the keys made so far";
}

TEST(EphemeralKeyPoolTest, AChildOfForkNeverGetsAKeyOfThePoolItCopied) {
  EphemeralKeyPool pool;
  HeldRefills refills;
  pool.setRefillRunner(refills.runner(), 4);
  ASSERT_TRUE(pool.take());
  refills.runAll();
  // The pool has to be full before the fork, otherwise the child would have no copied keys to
  // avoid.
  ASSERT_EQ(pool.available(), 4u);

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and its exit code instead of test assertions, and leaves
  // with _exit so that it neither returns into the test runner nor runs the parent's exit
  // handlers.
  if (child == 0) {
    ::close(pipeEnds[0]);
    auto key = pool.take();
    const Bytes bytes = key ? publicBytesOf(key.value()) : Bytes();
    const bool written = ::write(pipeEnds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::_exit(written && bytes.size() == 32 ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  Bytes childKey(32);
  // The parent has closed its own write end by now, so a child that dies without writing gives end
  // of file here instead of blocking the read forever.
  const ssize_t got = ::read(pipeEnds[0], childKey.data(), childKey.size());
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 32);

  // Four takes match the four keys stocked before the fork, so every key the child could have
  // copied is compared with the one it got.
  for (int i = 0; i < 4; ++i) {
    auto key = pool.take();
    ASSERT_TRUE(key);
    EXPECT_NE(publicBytesOf(key.value()), childKey) << "the child sealed with a key the parent also holds";
  }
}

TEST(EphemeralKeyPoolTest, SealingTakesItsEphemeralKeyFromTheProcesssPool) {
  HeldRefills refills;
  EphemeralKeyPool& pool = EphemeralKeyPool::shared();
  // With a target of 2, the two seals below use up the stock exactly. Any refill they ask for
  // stays held, so the count of zero at the end is not hidden by new keys.
  pool.setRefillRunner(refills.runner(), 2);
  ASSERT_TRUE(pool.take());
  refills.runAll();
  ASSERT_EQ(pool.available(), 2u);

  auto sender = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  auto recipient = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  ASSERT_TRUE(sender && recipient);
  const Bytes payload(100, 0x5a);
  std::set<Bytes> ephemerals;
  for (int i = 0; i < 2; ++i) {
    Bytes sealed;
    CRNError error;
    ASSERT_TRUE(CRNSignAndProtectMessage(payload, sender, CRNPublicIdentityCopyFromPrivate(recipient, nullptr), sealed,
                                         &error));
    ASSERT_GE(sealed.size(), hvx::crypto::kProtectedMessageOverhead);
    // The ephemeral public key follows directly after the header, so this slice identifies the key
    // that each seal used.
    ephemerals.insert(Bytes(sealed.begin() + hvx::crypto::kProtectedMessageHeaderLength,
                            sealed.begin() + hvx::crypto::kProtectedMessageHeaderLength +
                                hvx::crypto::kProtectedMessageEphemeralLength));
    Bytes opened;
    EXPECT_TRUE(
        CRNVerifyAndExposeMessage(sealed, CRNPublicIdentityCopyFromPrivate(sender, nullptr), recipient, opened, &error));
  }
  EXPECT_EQ(pool.available(), 0u) << "each seal took one key of the pool";
  EXPECT_EQ(ephemerals.size(), 2u);
  // The shared pool outlives this test while its runner points at the local `refills`, so the
  // runner is removed before that object goes away.
  pool.setRefillRunner(nullptr);
}

}  // namespace
