// The record's handles: candidates, bindings, the URIs to register and whether it may register.
#include <algorithm>
#include <set>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationDeviceSupport.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/strings/VZIDs.h"

using hvx::registration::RegistrationDeviceSupport;

namespace {

std::string normalizedCandidate(const std::string& email) {
  std::string value = QLStringIsPhoneNumber(email) ? QLCanonicalizeFormattedString(email, kQLFormattedStringPhoneNumber)
                                                   : email;
  return hvx::asciiLowercase(value);
}

bool nonEmptyHandle(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string truncatedOrNull(const std::optional<std::string>& text) {
  return text ? QLTruncatedLoggingStringForString(*text) : std::string("(null)");
}

}  // namespace

// Keeps the list free of duplicates by comparing normalized values, and creates it on first use.
// New candidates go to the end.
void HVXVexloRegistration::addCandidateEmail(const std::optional<std::string>& email) {
  if (!email) return;
  std::string value = normalizedCandidate(*email);
  if (!candidateEmails_) candidateEmails_.emplace();
  if (std::find(candidateEmails_->begin(), candidateEmails_->end(), value) == candidateEmails_->end()) {
    candidateEmails_->push_back(std::move(value));
  }
}

// Normalizes like addCandidateEmail, so any spelling that would have added the handle also removes
// it. When the last one goes, the list returns to none instead of staying empty.
void HVXVexloRegistration::removeCandidateEmail(const std::optional<std::string>& email) {
  if (!email || !candidateEmails_) return;
  std::string value = normalizedCandidate(*email);
  std::erase(*candidateEmails_, value);
  if (candidateEmails_->empty()) candidateEmails_.reset();
}

// Matches the URI exactly, without the normalization used for candidates, and removes every copy.
// Returns false when it was not bound. Removing the last one leaves an empty list, not none, and
// readFields treats such a record as having no registration certificate.
bool HVXVexloRegistration::removeBinding(const std::string& uri) {
  if (!uris_ || std::find(uris_->begin(), uris_->end(), uri) == uris_->end()) return false;
  StringList remaining = *uris_;
  std::erase(remaining, uri);
  uris_ = std::move(remaining);
  return true;
}

// Derived from uris_ on each call, so a removed binding disappears from here at once.
std::optional<HVXVexloRegistration::StringList> HVXVexloRegistration::confirmedEmails() const {
  if (!uris_) return std::nullopt;
  return hvx::_IDsFromURIs(*uris_);
}

// The kind guessed from the main ID must agree with the registration type: type 0 needs a phone
// number and type 1 an email. A type 1 record whose main ID looks like a phone number gives none.
std::optional<std::string> HVXVexloRegistration::userID() const {
  if (!mainID_) return std::nullopt;
  int64_t guessed = hvx::_VZBestGuessVZIDType(*mainID_);
  if (registrationType_ == 0 && guessed == kVZIDTypePhoneNumber) return hvx::_IDFromVZIDType(*mainID_, kVZIDTypePhoneNumber);
  if (registrationType_ == 1 && guessed == kVZIDTypeEmail) return hvx::_IDFromVZIDType(*mainID_, kVZIDTypeEmail);
  return std::nullopt;
}

// Picks one of three sources: the self handle alone, every known handle except the self handle, or
// the confirmed and candidate handles. The KS flag wins when both flags are set. Collecting into a
// set removes exact duplicates and makes the result sorted, so the order of the source lists is
// lost.
std::optional<HVXVexloRegistration::StringList> HVXVexloRegistration::emailsToRegister() const {
  const std::string account = truncatedOrNull(userID());
  const std::string service = serviceType_.value_or("(null)");
  std::set<std::string> uris;
  auto addAll = [&uris](const std::optional<StringList>& list) {
    if (list) uris.insert(list->begin(), list->end());
  };
  if (shouldRegisterUsingKSHandle_) {
    QLLog(" ... finding emails to register for KS registration based account: %@:%@", account, service);
    if (ksHandle_) {
      uris.insert(*ksHandle_);
      QLLog(" => Added self handle: %@ to URI set", QLTruncatedLoggingStringForString(*ksHandle_));
    } else {
      QLLog(" => **** Missing self handle, not adding ****: %@", account);
    }
  } else if (shouldAutoRegisterAllHandles_) {
    QLLog(" ... finding emails to register for auto register based account: %@:%@", account, service);
    addAll(confirmedEmails());
    addAll(vettedEmails_);
    addAll(candidateEmails_);
    if (nonEmptyHandle(ksHandle_)) {
      // Erased after all lists are merged, so the self handle goes whichever list brought it in.
      uris.erase(*ksHandle_);
      QLLog(" => Removing KS Handle");
    }
  } else {
    QLLog(" ... finding emails to register for manual handle selection account: %@:%@", account, service);
    addAll(confirmedEmails());
    addAll(candidateEmails_);
  }
  // Tested before the stripping below. A set holding just the sentinel alias therefore gives an
  // empty list, not none, and callers that check has_value() see it as present.
  if (uris.empty()) return std::nullopt;

  std::optional<std::string> deviceNumber;
  // The device's own number is looked up only where SMS identification is supported; elsewhere no
  // handle is skipped for matching it.
  if (auto device = RegistrationDeviceSupport::sharedInstance(); device && device->supportsSMSIdentification()) {
    deviceNumber = device->telephoneNumber();
  }
  // The loop erases from the set, which would invalidate an iterator standing on the erased
  // element, so it walks a copy.
  const std::vector<std::string> snapshot(uris.begin(), uris.end());
  for (const std::string& uri : snapshot) {
    if (hvx::asciiEqualIgnoringCase(uri, kHVXServiceDefaultsSentinelAlias)) {
      QLLog(" => Found sentinel alias, stripping");
      uris.erase(uri);
    } else if (deviceNumber && hvx::asciiEqualIgnoringCase(uri, *deviceNumber)) {
      QLLog("Skipping device number: %@  for service: %@", QLTruncatedLoggingStringForString(uri), service);
      uris.erase(uri);
    }
  }
  StringList result(uris.begin(), uris.end());
  QLLog(" => Final emails to register: %@    for service: %@  account: %@", QLLoggingStringForArray(result), service,
        account);
  return result;
}

// Needs a device that supports SMS. Looks through confirmed and candidate handles, not the vetted
// ones, and ignores ASCII case.
bool HVXVexloRegistration::hasSentinel() const {
  auto device = RegistrationDeviceSupport::sharedInstance();
  if (!device || !device->supportsSMS()) return false;
  for (const std::optional<StringList>& list : {confirmedEmails(), candidateEmails_}) {
    if (!list) continue;
    for (const std::string& handle : *list) {
      if (hvx::asciiEqualIgnoringCase(handle, kHVXServiceDefaultsSentinelAlias)) return true;
    }
  }
  return false;
}

// Sending is stricter than being allowed to register. With auto-registration on and no handles at
// all, canRegister says yes, but sending finds nothing in emailsToRegister, falls through to the
// rules below and is refused. The KS flag passes in both cases, even when no self handle is known
// yet.
bool HVXVexloRegistration::canRegisterWithAccountRule(bool sendingNow) const {
  if (sendingNow) {
    if (shouldAutoRegisterAllHandles_ && emailsToRegister()) return true;
    if (shouldRegisterUsingKSHandle_) return true;
  } else if (shouldAutoRegisterAllHandles_ || shouldRegisterUsingKSHandle_) {
    return true;
  }
  // Manual selection, and auto-registration that found nothing to send, need both region fields
  // before any handle counts.
  if (!nonEmptyHandle(regionID_) || !nonEmptyHandle(regionBasePhoneNumber_)) return false;
  if (hasSentinel()) return true;
  return emailsToRegister().has_value();
}

// Type 1 follows the account rule and type 0 the SIM state; any other type may register. For type
// 0 a missing SIM blocks only when the device requires one, and without device support nothing
// blocks.
bool HVXVexloRegistration::canRegister() const {
  if (registrationType_ == 1) return canRegisterWithAccountRule(false);
  if (registrationType_ == 0) {
    auto device = RegistrationDeviceSupport::sharedInstance();
    if (!device) return true;
    return device->SIMInserted() || !device->requiresSIMInserted();
  }
  return true;
}

// Only type 1 has a stricter rule for sending; the others reuse canRegister.
bool HVXVexloRegistration::canSendRegistration() const {
  if (registrationType_ == 1) return canRegisterWithAccountRule(true);
  return canRegister();
}
