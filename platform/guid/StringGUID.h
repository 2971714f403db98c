#pragma once

#include <string>

// A fresh GUID as text: a version-4 UUID in upper case, 36 characters,
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" with Y one of 8, 9, A, B. The 122 free bits come from
// platform::Random, so a test that seeds it gets the same GUIDs every run. GUIDs name accounts,
// records and moved directories; they are identifiers, not secrets. Any thread.
std::string StringGUID();
