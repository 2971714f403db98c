// Feeds a binary property list to the registration record's strict dictionary reader. A record
// it accepts must write a dictionary form that reads back as an equal record (apart from what
// the form leaves out). No keychain store
// is installed, so the legacy migrations find none and skip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/plist/BinaryPlistReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store's lines at every step would drown the fuzzer; warnings stay.
  static const bool quiet = [] {
    hvx::fuzz::quietenLog(hvx::LogLevel::Warning);
    return true;
  }();
  (void)quiet;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  std::shared_ptr<HVXVexloRegistration> record = HVXVexloRegistration::initWithDictionary(*decoded.value);
  if (!record) return 0;
  (void)record->description();
  (void)record->emailsToRegister();
  std::optional<hvx::ValueDictionary> written = record->dictionaryRepresentation();
  if (!written) return 0;
  std::shared_ptr<HVXVexloRegistration> reread = HVXVexloRegistration::initWithDictionary(hvx::Value(*written));
  // The C2K flag is written for phone-number records only, so other records lose it.
  if (record->registrationType() != 0) record->setIsCDMA(std::nullopt);
  if (!reread || !reread->isEqual(record)) std::abort();
  return 0;
}
