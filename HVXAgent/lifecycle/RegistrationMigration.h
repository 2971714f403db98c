#pragma once

class HVXDAccount;
class HVXVexloRegistration;

namespace hvx::lifecycle {

// Applies a legacy account record's migration context once: the login becomes the record's
// e-mail (unless it looks like a phone number), the aliases become candidates and a validated
// profile's region fills a record without one. True when applied; the context is cleared
// either way. Any other record: false, nothing changed. Main queue.
bool _migrateRegistrationIfNeeded(const ::HVXDAccount& account, HVXVexloRegistration& record);

// The account's aliases as the record's candidate e-mails (those whose validation failed
// skipped), and the region of a validated profile in a record without region ID. Main queue.
void addCandidateAliasesAndProfileRegion(const ::HVXDAccount& account, HVXVexloRegistration& record);

}  // namespace hvx::lifecycle
