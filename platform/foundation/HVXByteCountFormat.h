#pragma once

#include <cstdint>
#include <string>

// The link reports' byte-count columns: five characters of number and a unit column ("  512 ",
// " 98 K", " 9.8 M", " 100 M"). Below 100000 the count itself; above, rounded kibibytes or
// mebibytes (binary) or kilo- and megabytes (decimal). Just below the switch to whole mega units
// the one-decimal form widens to "100.0 M". Any thread.
std::string HVXFormatByteCountBinary(uint64_t bytes);
std::string HVXFormatByteCountDecimal(uint64_t count);
