#pragma once

#include <string>
#include <string_view>

// True when both texts name the same e-mail address: each without surrounding ASCII white space
// and without a "mailto:" prefix (in any letter case), the two are equal ignoring ASCII case.
// An empty address is the same as nothing, not even another empty one. Pure, any thread.
bool QLAreEmailsLogicallyTheSame(std::string_view a, std::string_view b);

// True when the text (a leading "mailto:" in any letter case and surrounding ASCII white space
// ignored) is shaped like an e-mail address: a non-empty part before the last "@", a non-empty
// part after it, and no white space inside. Pure, any thread.
bool QLStringIsEmail(std::string_view text);

// The form an address is stored under (the credential store's account of an auth token): without
// surrounding ASCII white space and a "mailto:" prefix (in any letter case), ASCII lower-cased.
// Pure, any thread.
std::string QLCanonicalFormForEmail(std::string_view text);
