// The alias entries of an account: the status setter, adding and removing.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AliasAndIdentityOperations.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/TrackedPhoneNumber.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/strings/VZIDs.h"

namespace hvx::lifecycle {
namespace {

// An exact, case-sensitive match, so callers bring both sides to the same written form first.
bool inAliasList(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Ignores case because the status setter passes the alias as it was given, not lowercased.
bool isSentinel(const std::string& alias) { return hvx::asciiEqualIgnoringCase(alias, kHVXServiceDefaultsSentinelAlias); }

// The stored entries that name an alias, in order; any other entry counts as absent.
hvx::Value::Array storedEntries(const ::HVXDAccount& account) {
  hvx::Value::Array entries;
  // Held in a local because `stored` points into it; searching a temporary dictionary would leave
  // that pointer dangling.
  const hvx::ValueDictionary info = account.accountInfo();
  const hvx::Value* stored = info.find(kHVXServiceDefaultsAliasesKey);
  // A missing key or a value that is not an array turns into an empty list, so the loop simply
  // does not run.
  for (const hvx::Value& entry : stored && stored->arrayValue() ? *stored->arrayValue() : hvx::Value::Array()) {
    if (entry.get<std::string>(kHVXServiceDefaultsAliasKey)) entries.push_back(entry);
  }
  return entries;
}

// Replaces the whole alias list under its key, so pass every entry that is to survive, not just
// the changed ones.
void writeEntries(::HVXDAccount& account, hvx::Value::Array entries) {
  hvx::ValueDictionary defaults;
  defaults.set(std::string(kHVXServiceDefaultsAliasesKey), hvx::Value(std::move(entries)));
  account.writeAccountDefaults(defaults);
}

// A list the registration does not have counts as one that lacks the item.
bool sameList(const std::optional<HVXVexloRegistration::StringList>& list, const std::string& item) {
  return list && inAliasList(*list, item);
}

}  // namespace

std::string aliasRequestForm(const std::string& alias) {
  const std::string lowered = hvx::asciiLowercase(hvx::trimAsciiWhitespace(alias));
  return QLStringIsPhoneNumber(lowered) ? QLCanonicalizeFormattedString(lowered, kQLFormattedStringPhoneNumber)
                                        : lowered;
}

// Blank aliases are dropped, so the result can be shorter than the input and the two must not be
// walked by a common index. Duplicates stay.
std::vector<std::string> aliasRequestForms(const std::vector<std::string>& aliases) {
  std::vector<std::string> forms;
  for (const std::string& alias : aliases) {
    std::string form = aliasRequestForm(alias);
    if (!form.empty()) forms.push_back(std::move(form));
  }
  return forms;
}

// Updates the alias's stored entry, or appends one, then writes the full list back. An alias with
// no entry is added only for status 3 with addToCurrentHandlesIfNeeded, or with forceAdd; status 0
// with neither changes nothing. The lookup is exact, so pass the alias in its stored form.
void AliasAndIdentityOperations::_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
    const Account& account, int64_t status, int64_t error, const std::string& alias,
    const std::optional<hvx::Value>& info, bool addToCurrentHandlesIfNeeded, bool forceAdd) {
  platform::assertMainQueue();
  if (!account || alias.empty()) return;
  // Done before the lookup so that the forced status 3 also counts in the add condition below, and
  // the forced -1 clears any stored error code.
  if (isSentinel(alias)) {
    status = 3;
    error = -1;
  }
  hvx::Value::Array entries = storedEntries(*account);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const hvx::Value& entry) {
    return entry.get<std::string>(kHVXServiceDefaultsAliasKey) == alias;
  });
  hvx::ValueDictionary entry;
  if (found != entries.end()) {
    // Starts from the existing fields, so keys this method does not set survive the update.
    if (const hvx::ValueDictionary* fields = found->dictionaryValue()) entry = *fields;
  } else if (!((status == 3 && addToCurrentHandlesIfNeeded) || forceAdd)) {
    return;
  }
  // Stored as 32-bit numbers: a status or code out of that range is kept to its low bits.
  entry.set(std::string(kHVXServiceDefaultsAliasStatusKey), hvx::Value(static_cast<int32_t>(status)));
  entry.set(std::string(kHVXServiceDefaultsAliasKey), hvx::Value(alias));
  // An error of -1 means there is no code. Status -1 with error 5 stores 5; a later call with
  // status 3 erases it, so an old failure does not cling to an alias that has moved on.
  if (status == -1 && error != -1) {
    entry.set(std::string(kHVXServiceDefaultsAliasValidationErrorCodeKey), hvx::Value(static_cast<int32_t>(error)));
  } else {
    entry.erase(kHVXServiceDefaultsAliasValidationErrorCodeKey);
  }
  // The iterator is still good here because nothing has been added to or removed from the list
  // since the search.
  if (found != entries.end()) {
    *found = hvx::Value(std::move(entry));
  } else {
    entries.emplace_back(std::move(entry));
  }
  hvx::ValueDictionary defaults;
  defaults.set(std::string(kHVXServiceDefaultsAliasesKey), hvx::Value(std::move(entries)));
  // Stored beside the alias list, not inside the entry, so the account holds one such value and a
  // later alias's info takes its place.
  if (info) defaults.set(std::string(kHVXServiceDefaultsAliasValidationAlertInfoKey), *info);
  account->writeAccountDefaults(defaults);
}

void AliasAndIdentityOperations::addAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client request to add aliases: %@  account: %@", QLLoggingStringForArray(aliases),
        account->uniqueID());
  _addAliases(account, aliases);
}

// Filters the request, tidies the stored list, then records each remaining alias both as a
// candidate on the registration and as a stored entry.
void AliasAndIdentityOperations::_addAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, " => Add aliases: %@", QLLoggingStringForArray(aliases));
  if (aliases.empty()) {
    QLLog(kRegistrationLog, "Empty alias, ignoring");
    return;
  }
  QLLog(kRegistrationLog, "Request to add aliases: %@", QLLoggingStringForArray(aliases));
  const std::optional<std::string> ownNumber = trackedPhoneNumber();
  QLLog(kRegistrationLog, " => Found my phone number: %@", QLTruncatedLoggingStringForString(ownNumber.value_or("(null)")));
  const std::vector<std::string> current = account->aliases();
  QLLog(kRegistrationLog, " => Current aliases: %@", QLLoggingStringForArray(current));
  auto device = PXDeviceSupport::sharedInstance();
  // No device object counts as no SMS support, which makes the loop below skip the sentinel alias.
  const bool supportsSMS = device && device->supportsSMS();
  std::vector<std::string> mapped;
  for (const std::string& requested : aliases) {
    // Compared before canonicalisation, as the own number and the stored aliases are written.
    const std::string lowered = hvx::asciiLowercase(hvx::trimAsciiWhitespace(requested));
    if (lowered.empty()) continue;
    if (!supportsSMS && isSentinel(lowered)) continue;
    // An alias the account already has is left alone; going on would reset its status to 0 or 3.
    if ((ownNumber && lowered == *ownNumber) || inAliasList(current, lowered)) continue;
    mapped.push_back(aliasRequestForm(lowered));
  }
  // Written back unchanged: drops the entries without an alias.
  writeEntries(*account, storedEntries(*account));
  const std::vector<std::string> vetted = account->vettedAliases();
  QLLog(kRegistrationLog, " => Vetted aliases: %@", QLLoggingStringForArray(vetted));
  // The setter reads and rewrites the stored list on each pass, so a copy taken before this loop
  // would be out of date by the second alias.
  for (const std::string& alias : mapped) {
    QLLog(kRegistrationLog, " => Adding alias: %@  (and as candidate)", QLTruncatedLoggingStringForString(alias));
    // Without a registration the candidate step is skipped, but the entry is still stored.
    if (const std::shared_ptr<HVXVexloRegistration> record = account->registration()) record->addCandidateEmail(alias);
    // A vetted alias starts at status 3, another at 0. The final true is forceAdd, without which a
    // new alias at status 0 would be turned away.
    _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
        account, inAliasList(vetted, alias) ? 3 : 0, -1, alias, std::nullopt, true, true);
  }
}

void AliasAndIdentityOperations::removeAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Client request to remove aliases: %@", QLLoggingStringForArray(aliases));
  _removeAliases(account, aliases);
}

// Erases the matching entries from a local copy, withdraws each alias from the registration where
// it appears, and writes the list once at the end. The request is normalised first, because stored
// aliases are compared exactly.
void AliasAndIdentityOperations::_removeAliases(const Account& account, const std::vector<std::string>& aliases) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, " => Remove aliases: %@   for: %@", QLLoggingStringForArray(aliases), account->uniqueID());
  const std::vector<std::string> mapped = aliasRequestForms(aliases);
  QLLog(kRegistrationLog, "Request to remove aliases: %@", QLLoggingStringForArray(mapped));
  if (mapped.empty()) {
    QLLog(kRegistrationLog, "Empty aliases, ignoring");
    return;
  }
  hvx::Value::Array entries = storedEntries(*account);
  bool reregister = false;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  // Runs backwards so that erasing an entry does not shift those still to be visited. The test
  // comes before the decrement: with 3 entries the body sees 2, 1, 0 and stops without the
  // unsigned index wrapping into use.
  for (size_t index = entries.size(); index-- > 0;) {
    const std::string alias = entries[index].get<std::string>(kHVXServiceDefaultsAliasKey).value_or("");
    if (!inAliasList(mapped, alias)) continue;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    // The entry is already gone by now; an inactive or absent registration skips only the changes
    // to the record.
    if (!account->isRegistrationActive() || !record) continue;
    if (sameList(record->candidateEmails(), alias)) {
      record->removeCandidateEmail(alias);
      QLLog(kRegistrationLog, "Removing candidate email: %@", QLTruncatedLoggingStringForString(alias));
      reregister = true;
    } else {
      QLLog(kRegistrationLog, "Email was candidate, just removing: %@", QLTruncatedLoggingStringForString(alias));
    }
    // Being a candidate does not rule out being confirmed, so both lists are checked. Leaving here
    // keeps any re-registration the candidate step has asked for.
    if (!sameList(record->confirmedEmails(), alias)) {
      QLLog(kRegistrationLog, "Email was unconfirmed, just removing: %@", QLTruncatedLoggingStringForString(alias));
      continue;
    }
    QLLog(kRegistrationLog, "Removing confirmed email: %@", QLTruncatedLoggingStringForString(alias));
    if (!parts_.record->isDeviceRegistered(account)) continue;
    // The record lists URIs, not bare aliases, so the alias is converted before it is looked up.
    const std::string uri = hvx::_bestGuessURI(alias);
    HVXVexloRegistration::StringList uris = record->uris().value_or(HVXVexloRegistration::StringList());
    if (inAliasList(uris, uri)) {
      QLLog(kRegistrationLog, "Alias is registered, needs re-register for: %@", QLTruncatedLoggingStringForString(uri));
      uris.erase(std::remove(uris.begin(), uris.end(), uri), uris.end());
      record->setUris(std::move(uris));
      reregister = true;
    } else {
      QLLog(kRegistrationLog, "Alias wasn't registered, moving along: %@", QLTruncatedLoggingStringForString(uri));
    }
  }
  // Saved before re-registering, so the request starts from the shortened list. The flag gathers
  // the whole batch into at most one request.
  writeEntries(*account, std::move(entries));
  if (reregister) parts_.requests->_reregister(account);
}

}  // namespace hvx::lifecycle
