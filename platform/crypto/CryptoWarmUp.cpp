#include "platform/crypto/CryptoWarmUp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>

#include "platform/runtime/Queue.h"

namespace hvx::crypto {
namespace {

// In the order a daemon's start needs them: the stored items' cipher (the first lookup also
// reads the configuration), the identities' key types, the digest.
void buildAlgorithmTables() {
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr));
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
}

// Not started, queued, building, or done (a queued warm-up the exit reached first is skipped).
enum class WarmUp { NotStarted, Queued, Building, Done };

std::mutex gMutex;
std::condition_variable gChanged;
WarmUp gState = WarmUp::NotStarted;

}  // namespace

void warmUpCryptoInBackground() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gState != WarmUp::NotStarted) return;
    gState = WarmUp::Queued;
  }
  platform::Queue::global(platform::QualityOfService::Utility).async([] {
    {
      std::lock_guard<std::mutex> lock(gMutex);
      if (gState != WarmUp::Queued) return;
      gState = WarmUp::Building;
    }
    buildAlgorithmTables();
    std::lock_guard<std::mutex> lock(gMutex);
    gState = WarmUp::Done;
    gChanged.notify_all();
  });
}

void waitForCryptoWarmUp() {
  std::unique_lock<std::mutex> lock(gMutex);
  if (gState == WarmUp::Queued) gState = WarmUp::Done;  // not begun: nothing of OpenSSL to wait for
  gChanged.wait(lock, [] { return gState != WarmUp::Building; });
}

}  // namespace hvx::crypto
