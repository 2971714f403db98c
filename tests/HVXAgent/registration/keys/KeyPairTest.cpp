#include <stdio.h>

#include <openssl/evp.h>

#include <fstream>

#include "HVXAgent/registration/keys/HVXVexloRegistrationCopyKeyPair.h"
#include "HVXAgent/registration/keys/KeyManagerItems.h"
#include "platform/crypto/RegistrationKeyPair.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/SHA1HexString.h"
#include "tests/HVXAgent/registration/keys/KeyManagerTestSupport.h"

namespace {

using key_manager_test::KeyManagerEnvironment;
using LockState = platform::SettableProtectionState::LockState;
namespace keys = hvx::registration::keys;

// The engine is declared first, so it exists before the environment starts and outlives it.
class KeyPairTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  KeyManagerEnvironment env_;
};

// What `openssl req` says about a DER request: its subject line and the verification result.
std::string opensslReqOutput(const std::vector<uint8_t>& der, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "request.der";
  hvx::test::writeFile(file, der);
  // The verification result goes to the error stream, so both streams are merged into the pipe.
  const std::string command = "openssl req -inform DER -in '" + file.string() + "' -noout -verify -subject 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // With no pipe the output is empty, and the callers' searches for text fail instead of passing
  // by accident.
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

TEST_F(KeyPairTest, CertificateRequestVerifiesAndNamesTheUserIDDigest) {
  const std::string userID = "user@example.com";
  std::optional<std::vector<uint8_t>> csr = env_.manager()->generateCSRForUserID(userID);
  ASSERT_TRUE(csr);
  hvx::test::TemporaryDirectory dir("hvx-csr");
  const std::string output = opensslReqOutput(*csr, dir.path());
  EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
  // The request carries a digest in place of the plain user ID: SHA-1 gives 20 bytes, written as
  // 40 hex digits.
  EXPECT_NE(output.find("CN = " + SHA1HexString(userID)), std::string::npos) << output;
  EXPECT_EQ(SHA1HexString(userID).size(), 40u);
  // The same user ID and pair give the same subject again.
  std::optional<std::vector<uint8_t>> again = env_.manager()->generateCSRForUserID(userID);
  ASSERT_TRUE(again);
  EXPECT_NE(opensslReqOutput(*again, dir.path()).find("CN = " + SHA1HexString(userID)), std::string::npos);
}

// Covers both missing inputs: first the user ID, then a key pair that exists in the store but
// cannot be read yet.
TEST_F(KeyPairTest, NoRequestWithoutUserIDOrKeyPair) {
  EXPECT_FALSE(env_.manager()->generateCSRForUserID(std::nullopt));
  EXPECT_TRUE(env_.logged("Failed generating CSR (userID: (null))"));

  // Before the first unlock the stored pair cannot be read: no pair, no request.
  ASSERT_TRUE(env_.manager()->identityPrivateKey());
  env_.restart(LockState::beforeFirstUnlock);
  EXPECT_FALSE(env_.manager()->generateCSRForUserID(std::string("user@example.com")));
  EXPECT_EQ(env_.manager()->identityPrivateKey(), nullptr);
}

// The signature stands for the pair here, since key objects from two managers cannot be the same
// pointer.
TEST_F(KeyPairTest, StoredPairIsTheSameAfterARestart) {
  std::optional<std::string> signature = env_.manager()->keyPairSignature();
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_FALSE(env_.manager()->isMigratedKeyPairSignature());
  env_.restart();
  EXPECT_EQ(env_.manager()->keyPairSignature(), signature);
}

TEST_F(KeyPairTest, RollKeysChangesNothingInMemoryAndGivesANewPairAtTheNextLoad) {
  auto manager = env_.manager();
  hvx::crypto::KeyRef before = manager->identityPrivateKey();
  std::optional<std::string> signature = manager->keyPairSignature();
  // This only sets a preference. The manager goes on using the pair it has loaded until a later
  // load acts on the flag.
  manager->regenerateRegistrationIdentity();
  EXPECT_TRUE(QLGetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey));
  EXPECT_EQ(manager->identityPrivateKey(), before);

  env_.restart();
  std::optional<std::string> rolled = env_.manager()->keyPairSignature();
  ASSERT_TRUE(rolled);
  EXPECT_NE(rolled, signature);
  EXPECT_FALSE(QLGetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey));
  // The second restart shows that the new pair was stored and that the cleared flag does not cause
  // another roll.
  env_.restart();
  EXPECT_EQ(env_.manager()->keyPairSignature(), rolled);
}

TEST_F(KeyPairTest, RollIsKeptWhenTheNewPairCannotBeStored) {
  std::optional<std::string> signature = env_.manager()->keyPairSignature();
  // Setting the preference directly requests a roll without going through the manager, and the
  // copy function below is then called on its own.
  QLSetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey, true);
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);
  hvx::crypto::KeyRef publicKey;
  // Starts as true so that the later check proves the function wrote false, even on failure.
  bool needsMigration = true;
  EXPECT_FALSE(HVXVexloRegistrationCopyKeyPair(&publicKey, nullptr, nullptr, nullptr, &needsMigration));
  EXPECT_EQ(publicKey, nullptr);
  EXPECT_FALSE(needsMigration);
  // The flag stays set after the failed write, so the request to roll is not lost and a later load
  // can act on it.
  EXPECT_TRUE(QLGetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey));
}

// KeyRef shares ownership: the purge drops the manager's reference, but the key stays valid as
// long as the caller holds its own. Reading the size from the held key after the purge exercises
// that.
TEST_F(KeyPairTest, AKeyHeldByACallerOutlivesAPurge) {
  auto manager = env_.manager();
  hvx::crypto::KeyRef held = manager->identityPrivateKey();
  std::optional<std::string> signature = manager->keyPairSignature();
  ASSERT_TRUE(held);
  manager->purgeCryptoneIdentity();
  EXPECT_EQ(EVP_PKEY_get_bits(held.get()), 2048);
  // Reloaded from the store: the same pair, in a new object.
  EXPECT_EQ(manager->keyPairSignature(), signature);
}

TEST_F(KeyPairTest, MigrationUnderFirstLockWaitsForTheFirstUnlock) {
  std::optional<std::vector<uint8_t>> publicData = env_.manager()->publicCryptoneDataToRegister();
  std::optional<std::string> signature = env_.manager()->keyPairSignature();
  ASSERT_TRUE(publicData);
  env_.restart(LockState::beforeFirstUnlock);

  auto manager = env_.manager();
  EXPECT_FALSE(manager->publicCryptoneDataToRegister());
  EXPECT_TRUE(manager->requiresKeychainMigration());
  // Data that cannot be read yet must not be taken for data that has changed, or the manager would
  // ask for an update without cause.
  EXPECT_FALSE(manager->needsPublicDataUpdated());
  EXPECT_EQ(env_.postedCount(HVXVexloRegistrationKeyManagerKeychainMigrationComplete), 0u);

  ASSERT_TRUE(env_.monitor().firstUnlock());
  // The unlock only queues the migration work; nothing has completed until the engine runs it.
  engine_.runReady();
  EXPECT_FALSE(manager->requiresKeychainMigration());
  EXPECT_EQ(env_.postedCount(HVXVexloRegistrationKeyManagerKeychainMigrationComplete), 1u);
  // Nothing was replaced while it could not be read.
  EXPECT_EQ(manager->publicCryptoneDataToRegister(), publicData);
  EXPECT_EQ(manager->keyPairSignature(), signature);
  // A later lock and unlock is not a first unlock, so the count must stay at 1 and the completion
  // is not announced again.
  env_.monitor().lock();
  env_.monitor().unlock();
  engine_.runReady();
  EXPECT_EQ(env_.postedCount(HVXVexloRegistrationKeyManagerKeychainMigrationComplete), 1u);
}

// On a fresh store the identities are made at once while the first pair is made on a background
// queue; the first caller of the pair takes that making over (the queued task then finds nothing
// to do), and exactly one pair is stored.
TEST_F(KeyPairTest, IdentitiesDoNotWaitForTheFirstPairToBeMade) {
  auto manager = env_.manager();
  ASSERT_TRUE(manager->publicCryptoneDataToRegisterForClassD());
  EXPECT_FALSE(env_.item(keys::kRegistrationKeyPairItem)) << "made beside the identities, not before them";

  std::optional<std::string> signature = manager->keyPairSignature();
  ASSERT_TRUE(signature);
  engine_.runReady();
  EXPECT_EQ(env_.loggedCount("Stored a new registration key pair"), 1u);
  EXPECT_EQ(manager->keyPairSignature(), signature);
  env_.restart();
  EXPECT_EQ(env_.manager()->keyPairSignature(), signature);
}

// The queued making, once it has run, hands its pair to the next caller.
TEST_F(KeyPairTest, PairMadeInTheBackgroundIsTheOneHandedOut) {
  auto manager = env_.manager();
  ASSERT_TRUE(manager->publicCryptoneDataToRegisterForClassD());
  engine_.runReady();
  const auto stored = env_.item(keys::kRegistrationKeyPairItem);
  ASSERT_TRUE(stored);
  const auto pair = hvx::crypto::RegistrationKeyPair::fromSerialization(*stored);
  ASSERT_TRUE(pair);
  EXPECT_EQ(manager->keyPairSignature(), pair->signature());
  EXPECT_EQ(env_.loggedCount("Stored a new registration key pair"), 1u);
}

// A stored pair is checked in full once; bytes that changed since (a flipped bit in the private
// exponent keeps the encoding valid and breaks the pair) are checked again and refused, and a new
// pair replaces them.
TEST_F(KeyPairTest, ChangedStoredPairIsCheckedAgain) {
  std::optional<std::string> signature = env_.manager()->keyPairSignature();
  ASSERT_TRUE(signature);
  env_.restart();
  ASSERT_EQ(env_.manager()->keyPairSignature(), signature) << "the checked bytes read back";

  auto stored = env_.item(keys::kRegistrationKeyPairItem);
  ASSERT_TRUE(stored);
  (*stored)[stored->size() / 2] ^= 0x01;
  ASSERT_EQ(keys::writeKeyItem(keys::kRegistrationKeyPairItem, *stored), 0);
  env_.restart();
  std::optional<std::string> replaced = env_.manager()->keyPairSignature();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, signature);
  EXPECT_TRUE(env_.logged("Stored registration key pair does not parse"));
}

}  // namespace
