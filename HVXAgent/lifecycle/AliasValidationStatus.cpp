/*
 * Works out an alias's validation status from the vetted list first and the stored alias entries
 * second. It only reads the account.
 */
#include "HVXAgent/lifecycle/AliasValidationStatus.h"

#include <algorithm>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::lifecycle {

int64_t _validationStatusForAlias(const ::HVXDAccount& account, const std::string& alias) {
  const std::vector<std::string> vetted = account.vettedAliases();
  // The vetted list wins over the stored status, so a vetted alias whose entry still says 1 yields
  // 3.
  if (std::find(vetted.begin(), vetted.end(), alias) != vetted.end()) return 3;
  if (hvx::asciiEqualIgnoringCase(alias, kHVXServiceDefaultsSentinelAlias)) return 3;
  if (alias.empty()) return 0;
  const hvx::ValueDictionary info = account.accountInfo();
  const hvx::Value* stored = info.find(kHVXServiceDefaultsAliasesKey);
  const hvx::Value::Array* entries = stored ? stored->arrayValue() : nullptr;
  if (!entries) return 0;
  for (const hvx::Value& entry : *entries) {
    const std::optional<std::string> entryAlias = entry.get<std::string>(kHVXServiceDefaultsAliasKey);
    // Entries are compared exactly, unlike the sentinel above, which ignores case.
    if (!entryAlias || *entryAlias != alias) continue;
    const hvx::ValueDictionary* fields = entry.dictionaryValue();
    const hvx::Value* status = fields ? fields->find(kHVXServiceDefaultsAliasStatusKey) : nullptr;
    // The first matching entry decides, even when its status is absent or not an integer; later
    // duplicates are not consulted.
    return status ? HVXVexloRegistration::integerValueOfNumber(*status).value_or(0) : 0;
  }
  return 0;
}

}  // namespace hvx::lifecycle
