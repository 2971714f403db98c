#pragma once

#include <string>
#include <string_view>

// The address without the characters that only format it (docs/formats.md, "Address
// formatting"): an e-mail address (QLStringIsEmail) loses only its surrounding ASCII white space;
// any other address (a phone number above all) also loses every ASCII white space, '(', ')',
// '-', '.' and '/' inside it. Nothing else changes: letter case, a prefix and every other
// character stay. Pure, any thread.
std::string QLStripFormattingFromAddress(std::string_view address);
