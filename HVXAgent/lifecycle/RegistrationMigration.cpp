/*
 * Carries an older account record over to the current form just before it is registered. The first
 * function decides whether the record qualifies and takes the login over; it then hands on to the
 * second, which copies aliases and region from the account into the record. Both change only the
 * record passed in and read the account, and neither saves the record or starts a registration.
 */
#include "HVXAgent/lifecycle/RegistrationMigration.h"

#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/strings/VZIDs.h"

namespace hvx::lifecycle {

bool _migrateRegistrationIfNeeded(const ::HVXDAccount& account, HVXVexloRegistration& record) {
  // The context doubles as the "still to do" mark, so a record without one leaves here untouched.
  if (record.registrationType() != kHVXRegistrationTypeAccount || !record.migrationContext()) return false;
  QLLog(kRegistrationLog, "Migrating Vexlo ID based registration info: %@", record.description());
  bool migrated = false;
  const std::string login = account.loginID().value_or("");
  if (hvx::_VZBestGuessVZIDType(login) != kVZIDTypePhoneNumber) {
    record.setEmail(login);
    QLLog(kRegistrationLog, "Rebuilding aliases for: %@ (%@)", record.description(),
          QLTruncatedLoggingStringForString(login));
    addCandidateAliasesAndProfileRegion(account, record);
    migrated = true;
  }
  // Cleared for a phone number login too, which returns false with no e-mail or aliases taken
  // over. Registration calls this on each attempt, so a context left in place would apply the
  // migration again.
  record.setMigrationContext(std::nullopt);
  return migrated;
}

void addCandidateAliasesAndProfileRegion(const ::HVXDAccount& account, HVXVexloRegistration& record) {
  for (const std::string& alias : account.aliases()) {
    if (_validationStatusForAlias(account, alias) == -1) {
      QLLog(kRegistrationLog, " => ignoring failed validation email: %@", QLTruncatedLoggingStringForString(alias));
    } else {
      QLLog(kRegistrationLog, " => adding candidate email: %@", QLTruncatedLoggingStringForString(alias));
      record.addCandidateEmail(alias);
    }
  }
  const hvx::ValueDictionary info = account.accountInfo();
  const hvx::Value* stored = info.find(kHVXServiceDefaultsProfileKey);
  const hvx::ValueDictionary* profile = stored ? stored->dictionaryValue() : nullptr;
  QLLog(kRegistrationLog, "Existing region profile: %@", stored ? stored->description() : std::string("(null)"));
  const hvx::Value* validation = profile ? profile->find(kHVXServiceDefaultsProfileValdationStatusKey) : nullptr;
  // The profile must be a non-empty dictionary whose status is exactly 3; with a status of 2, or
  // none, the aliases above are still added but the region stays as it was.
  if (!profile || profile->empty() || !validation || HVXVexloRegistration::integerValueOfNumber(*validation) != 3) return;
  QLLog(kRegistrationLog, "We have a profile, and it's validated!");
  // A region the record already has wins, along with its base number and server context.
  if (record.regionID()) return;
  QLLog(kRegistrationLog, "No region ID, we'll use our profile's");
  // `stored` can't be null here, because `profile` was taken from it.
  record.setRegionID(stored->get<std::string>(kHVXServiceDefaultsProfileRegionIDKey));
  record.setRegionBasePhoneNumber(stored->get<std::string>(kHVXServiceDefaultsProfileBaseNumberKey));
  const hvx::Value* context = profile->find(kHVXServiceDefaultsProfileServerContextKey);
  if (context && context->dictionaryValue()) record.setRegionServerContext(*context->dictionaryValue());
}

}  // namespace hvx::lifecycle
