/*
 * Chooses one of an account's handles by building a candidate list and searching it. addCandidate
 * strips each handle, derives the URI used for comparison, classifies it and folds repeats
 * together. HVXCopyCallerID then tries the preferred ID, next the phone-number or directory rule,
 * and last the front of the list. List order carries priority, so the aliases must go in before
 * the directory handle.
 */
#include "platform/messaging/HVXCallerID.h"

#include <algorithm>

#include "platform/strings/VZIDs.h"

namespace {

constexpr std::string_view kPhoneNumberServices[] = {"com.vexlo.torvik", "com.vexlo.qvt",
                                                     "com.vexlo.private.ferrix.sms"};

// The uri is the identity: no two entries in the list share one, though differently written ids
// may lead to the same uri.
struct Candidate {
  std::string id;   // as the handle has it, without prefix
  std::string uri;  // best-guess URI, for comparison
  bool isPhoneNumber = false;
  bool isDirectoryHandle = false;
};

void addCandidate(std::vector<Candidate>& candidates, std::string_view handle, bool isDirectoryHandle) {
  std::string id = QLStripLoginID(handle);
  if (id.empty()) return;
  std::string uri = hvx::_bestGuessURI(id);
  const bool repeated = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const Candidate& existing) { return existing.uri == uri; });
  if (repeated) {
    // A directory handle that repeats an alias keeps the alias's place and spelling but gains the
    // mark, so the directory rule can still find it.
    if (isDirectoryHandle) {
      for (Candidate& existing : candidates) {
        if (existing.uri == uri) existing.isDirectoryHandle = true;
      }
    }
    return;
  }
  // Worked out before id is moved into the candidate below, after which its text can no longer be
  // relied on.
  const bool phone = hvx::_VZBestGuessVZIDType(id) == kVZIDTypePhoneNumber;
  candidates.push_back({std::move(id), std::move(uri), phone, isDirectoryHandle});
}

}  // namespace

std::optional<std::string> HVXCopyCallerID(const std::optional<std::string>& preferredID,
                                           const std::vector<std::string>& aliases,
                                           const std::optional<std::string>& directoryHandle,
                                           bool useDirectoryHandle, bool prefersPhoneNumbers) {
  std::vector<Candidate> candidates;
  for (const std::string& alias : aliases) addCandidate(candidates, alias, false);
  if (useDirectoryHandle && directoryHandle) addCandidate(candidates, *directoryHandle, true);
  if (candidates.empty()) return std::nullopt;

  if (preferredID) {
    const std::string preferred = QLStripLoginID(*preferredID);
    if (!preferred.empty()) {
      const std::string uri = hvx::_bestGuessURI(preferred);
      for (const Candidate& candidate : candidates) {
        // Returns the candidate's own text, not the preferred ID's, which may be written
        // differently and still have the same URI.
        if (candidate.uri == uri) return candidate.id;
      }
    }
  }
  // The pointer refers into candidates, so the list must not change while it is in use.
  auto first = [&](auto&& fits) -> const Candidate* {
    auto found = std::find_if(candidates.begin(), candidates.end(), fits);
    return found == candidates.end() ? nullptr : &*found;
  };
  const Candidate* chosen = nullptr;
  if (prefersPhoneNumbers) {
    chosen = first([](const Candidate& c) { return c.isPhoneNumber; });
  } else {
    chosen = first([](const Candidate& c) { return c.isDirectoryHandle; });
    if (!chosen) chosen = first([](const Candidate& c) { return !c.isPhoneNumber; });
  }
  // chosen is null when, for example, every candidate is a phone number, none is the directory
  // handle and phone numbers are not preferred. The early return above guarantees that front()
  // exists.
  return chosen ? chosen->id : candidates.front().id;
}

bool HVXPrefersPhoneNumbersForServiceIdentifier(std::string_view serviceIdentifier) {
  // Compares the whole identifier exactly, including case; a longer name that begins with a listed
  // one does not match.
  return std::find(std::begin(kPhoneNumberServices), std::end(kPhoneNumberServices), serviceIdentifier) !=
         std::end(kPhoneNumberServices);
}
