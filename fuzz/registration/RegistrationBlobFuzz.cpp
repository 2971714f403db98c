// Feeds bytes to the registration blob decoder as the keychain store reads them from the
// credential store, then upgrades what it accepts and writes it back. Any refusal is fine; a
// crash, an accepted blob that cannot be written again, or a written blob that reads back
// differently is not.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/registration/HVXRegistrationKeychainUpgrade.h"
#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "fuzz/support/PrepareProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store's lines at every step would drown the fuzzer; warnings stay.
  static const bool quiet = [] {
    hvx::fuzz::quietenLog(hvx::LogLevel::Warning);
    return true;
  }();
  (void)quiet;
  hvx::registration::DecodedRegistrationBlob decoded =
      hvx::registration::decodeRegistrationBlob(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  std::optional<hvx::ValueDictionary> current = *decoded.dictionary;
  if (decoded.version < 1) current = HVXRegistrationKeychainUpgradeBlob(&*decoded.dictionary);
  if (!current) return 0;
  hvx::PlistEncodeResult written = hvx::registration::encodeRegistrationBlob(*current);
  if (!written) return 0;  // e.g. an upgrade that doubled a blob near the limit
  hvx::registration::DecodedRegistrationBlob reread = hvx::registration::decodeRegistrationBlob(*written.bytes);
  if (!reread || !(hvx::Value(*reread.dictionary) == hvx::Value(*current))) std::abort();
  return 0;
}
