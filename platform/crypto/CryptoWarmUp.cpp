#include "platform/crypto/CryptoWarmUp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>

namespace hvx::crypto {
namespace {

// In the order a daemon's start needs them: the stored items' cipher (the first lookup also
// reads the configuration), the identities' key types, the digest.
void buildAlgorithmTables() {
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr));
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
}

std::mutex gMutex;
std::thread* gThread = nullptr;  // kept to the process's end: no joinable thread is ever destroyed

}  // namespace

void warmUpCryptoInBackground() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gThread) gThread = new std::thread(buildAlgorithmTables);
}

void waitForCryptoWarmUp() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gThread && gThread->joinable()) gThread->join();
}

}  // namespace hvx::crypto
