#pragma once

#include <string_view>

// True when both texts name the same e-mail address: each without surrounding ASCII white space
// and without a "mailto:" prefix (in any letter case), the two are equal ignoring ASCII case.
// An empty address is the same as nothing, not even another empty one. Pure, any thread.
bool QLAreEmailsLogicallyTheSame(std::string_view a, std::string_view b);
