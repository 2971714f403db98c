#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which of an account's handles a message is sent from (docs/formats.md, "Caller ID"). Pure;
// any thread.

// The caller ID, as a plain ID (no URI prefix, letter case as the handle has it), chosen among
// the candidates: the aliases in order, then the directory handle when `useDirectoryHandle` (the
// service registers with it). Empty candidates and repeats (same best-guess URI) are passed over.
// - `preferredID` (a display name or the sender the client named) that is one of the candidates
//   (same best-guess URI) gives that candidate; one that is none of them is not used, so a
//   sender cannot name a handle the account does not have.
// - Otherwise, with `prefersPhoneNumbers`, the first phone-number candidate; without it, the
//   directory handle when it is a candidate, else the first candidate that is not a phone number;
//   either way the first candidate when no candidate fits.
// None when there is no candidate.
std::optional<std::string> HVXCopyCallerID(const std::optional<std::string>& preferredID,
                                           const std::vector<std::string>& aliases,
                                           const std::optional<std::string>& directoryHandle,
                                           bool useDirectoryHandle, bool prefersPhoneNumbers);

// Whether a service sends from phone numbers first: the messaging and calling services and the
// text relay ("com.vexlo.torvik", "com.vexlo.qvt", "com.vexlo.private.ferrix.sms").
bool HVXPrefersPhoneNumbersForServiceIdentifier(std::string_view serviceIdentifier);
