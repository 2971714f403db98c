#include "platform/log/LogFormatter.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using hvx::formatLog;

namespace {

// Stands for a type that offers description(), the member through which %@ gets an object's text.
// Rows pass it by value, through a shared_ptr and through a raw pointer and expect the same text;
// a null pointer gives (null), as there is no object to ask.
struct Described {
  std::string description() const { return "<Described>"; }
};

// A scoped enum has no implicit conversion to int, so the formatter must convert it itself. Under
// %@ it prints the underlying number, 3.
enum class Colour { Red = 3 };

struct FormatCase {
  // Becomes part of the gtest test name, so it must hold just letters, digits and underscores and
  // be unique within its table. The name "width" may occur in two tables because the table's own
  // prefix keeps them apart.
  const char* name;
  // Deferred in a lambda so that formatting runs inside the test body and not while gtest builds
  // the table. It also lets rows pass arguments of different types and counts to formatLog and
  // still share one field type. The huge_width_is_capped row returns the length of the result,
  // 4096, instead of the padded text.
  std::function<std::string()> format;
  // The whole output, so padding counts. For "[%*d] [%.*s]" with 5, 42, 2 and "abcdef", the first
  // star takes 5 as the width and pads 42 to "   42"; the second takes 2 as the precision and
  // leaves "ab". A negative star width aligns left, so -4 with 1 gives "1   ".
  std::string expected;
};

// gtest finds this by argument-dependent lookup and shows the row's name in failure messages.
// Without it gtest would dump the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LogFormatting : public ::testing::TestWithParam<FormatCase> {};

// Sign and size come from the argument: -5 under %u stays -5, and -1 under a hex conversion prints
// ff as int8_t but ffffffff as int32_t. A mismatch does not stop the line: "a %@ b %d" with just
// "x" fills %@, finds nothing for %d and gives "a x b <missing %d>". The lone percent in "50%"
// takes no argument, so a 1 passed with it comes out as <extra: 1>.
TEST_P(LogFormatting, PrintsByTheArgumentsType) { EXPECT_EQ(GetParam().format(), GetParam().expected); }

// At namespace scope so that captureless lambdas can name it, and so that the address taken by the
// raw_pointer row is still valid when the lambda runs.
const Described kDescribed;
// Typed as const char*, which sends the null down the C-string path; a bare nullptr has its own
// type and its own row.
const char* const kNullText = nullptr;

// %@ prints each kind of value through its description.
INSTANTIATE_TEST_SUITE_P(
    ObjectConversion, LogFormatting,
    ::testing::Values(
        FormatCase{"std_string", [] { return formatLog("Saving %@: %@", std::string("key"), std::string("v")); },
                   "Saving key: v"},
        FormatCase{"string_view", [] { return formatLog("[%@]", std::string_view("view")); }, "[view]"},
        FormatCase{"c_string", [] { return formatLog("[%@]", "literal"); }, "[literal]"},
        FormatCase{"null_c_string", [] { return formatLog("[%@]", kNullText); }, "[(null)]"},
        FormatCase{"nullptr", [] { return formatLog("[%@]", nullptr); }, "[(null)]"},
        FormatCase{"int", [] { return formatLog("%@", 42); }, "42"},
        FormatCase{"negative_int64", [] { return formatLog("%@", int64_t{-7}); }, "-7"},
        FormatCase{"uint64_max", [] { return formatLog("%@", std::numeric_limits<uint64_t>::max()); },
                   "18446744073709551615"},
        FormatCase{"double", [] { return formatLog("%@ %@", 0.5, 3.0); }, "0.5 3"},
        FormatCase{"bool", [] { return formatLog("granted: %@ %@", true, false); }, "granted: YES NO"},
        FormatCase{"described", [] { return formatLog("%@", kDescribed); }, "<Described>"},
        FormatCase{"shared_ptr", [] { return formatLog("%@", std::make_shared<Described>()); }, "<Described>"},
        FormatCase{"null_shared_ptr", [] { return formatLog("%@", std::shared_ptr<Described>()); }, "(null)"},
        FormatCase{"raw_pointer", [] { return formatLog("%@", &kDescribed); }, "<Described>"},
        FormatCase{"null_raw_pointer", [] { return formatLog("%@", static_cast<const Described*>(nullptr)); },
                   "(null)"},
        FormatCase{"absent_optional", [] { return formatLog("%@", std::optional<std::string>()); }, "(null)"},
        FormatCase{"present_optional", [] { return formatLog("%@", std::optional<int>(5)); }, "5"},
        FormatCase{"sensitive", [] { return formatLog("%@", hvx::SensitiveString("abcdefghijklmnopqrstuvwxyz")); },
                   "<26 chars: abcd...>"},
        FormatCase{"sensitive_under_s", [] { return formatLog("%s", hvx::SensitiveString("hunter2")); },
                   "<7 chars>"},
        FormatCase{"string_list", [] { return formatLog("%@", std::vector<std::string>{"a", "b"}); }, "(a, b)"},
        FormatCase{"map", [] { return formatLog("%@", std::map<std::string, int>{{"a", 1}, {"b", 2}}); },
                   "{a = 1, b = 2}"},
        FormatCase{"bytes_truncated", [] { return formatLog("%@", std::vector<uint8_t>(32, 0xab)); },
                   "<32 bytes: abab...>"},
        FormatCase{"exception", [] { return formatLog("caught: %@", std::runtime_error("boom")); }, "caught: boom"},
        FormatCase{"char", [] { return formatLog("%@", 'x'); }, "x"},
        FormatCase{"enum", [] { return formatLog("%@", Colour::Red); }, "3"},
        // A privacy annotation takes no argument: the ones after it stay in their places.
        FormatCase{"privacy_annotations",
                   [] { return formatLog("priority %{public}@ guid: %{private}s to: %@ QoS=0x%{public}x", "URGENT",
                                         std::string("G"), std::string("D"), 16); },
                   "priority URGENT guid: G to: D QoS=0x10"},
        FormatCase{"unclosed_annotation", [] { return formatLog("%{public@", 1); }, "%{public@ <extra: 1>"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Integer, floating, character and pointer conversions print whatever C++ type arrives.
INSTANTIATE_TEST_SUITE_P(
    NumericConversion, LogFormatting,
    ::testing::Values(
        FormatCase{"int64_under_d", [] { return formatLog("%d", std::numeric_limits<int64_t>::max()); },
                   "9223372036854775807"},
        FormatCase{"long_under_ld", [] { return formatLog("%ld", -12L); }, "-12"},
        FormatCase{"size_under_lu", [] { return formatLog("%lu", size_t{3}); }, "3"},
        FormatCase{"uint64_under_d", [] { return formatLog("%d", std::numeric_limits<uint64_t>::max()); },
                   "18446744073709551615"},
        FormatCase{"int_under_lu", [] { return formatLog("%lu", 9); }, "9"},
        FormatCase{"ssize_under_zd", [] { return formatLog("%zd %zu", ssize_t{-3}, size_t{4}); }, "-3 4"},
        FormatCase{"double_under_d", [] { return formatLog("%d", 2.5); }, "2.5"},
        FormatCase{"whole_double_under_02d", [] { return formatLog("%02d", 5.0); }, "05"},
        FormatCase{"bool_under_d", [] { return formatLog("duringInit %d isBeingRemoved %d", true, false); },
                   "duringInit 1 isBeingRemoved 0"},
        FormatCase{"char_under_d", [] { return formatLog("%d", 'A'); }, "65"},
        FormatCase{"negative_under_u", [] { return formatLog("%u", -5); }, "-5"},
        FormatCase{"int32_under_x", [] { return formatLog("%x", int32_t{-1}); }, "ffffffff"},
        FormatCase{"int8_under_x", [] { return formatLog("%02x", int8_t{-1}); }, "ff"},
        FormatCase{"int64_under_lx", [] { return formatLog("%lx", int64_t{-1}); }, "ffffffffffffffff"},
        FormatCase{"int64_min_under_d", [] { return formatLog("%d", std::numeric_limits<int64_t>::min()); },
                   "-9223372036854775808"},
        FormatCase{"octal", [] { return formatLog("%o %o %o", 8, int8_t{-1}, uint64_t{0}); }, "10 377 0"},
        FormatCase{"zero_padded_hex", [] { return formatLog("%04x %04X %08x", 10, 0xab, 0xdead); },
                   "000a 00AB 0000dead"},
        FormatCase{"width", [] { return formatLog("[%6llu] [%-6d] [%+d]", uint64_t{42}, 42, 5); },
                   "[    42] [42    ] [+5]"},
        FormatCase{"hash_flag_ignored_for_d", [] { return formatLog("%#d", 5); }, "5"},
        FormatCase{"fixed", [] { return formatLog("%.6f|%0.6lf|%4.1f", 1.5, 0.25, 3); }, "1.500000|0.250000| 3.0"},
        FormatCase{"padded_fixed", [] { return formatLog("%013.6lf|%18.09f", -1.5, 2.0); },
                   "-00001.500000|       2.000000000"},
        FormatCase{"seconds_taken", [] { return formatLog("took %0.6lf seconds", 0.125); }, "took 0.125000 seconds"},
        FormatCase{"g_and_e", [] { return formatLog("%g %e", 0.5, 1.0); }, "0.5 1.000000e+00"},
        FormatCase{"char_under_c", [] { return formatLog("%c%c", 'o', 'k'); }, "ok"},
        FormatCase{"code_point_under_c", [] { return formatLog("%c", 0x263A); }, "\xE2\x98\xBA"},
        FormatCase{"bad_code_point_under_c", [] { return formatLog("%c", -1); }, "<wrong type for %c: -1>"},
        FormatCase{"pointer", [] { return formatLog("%p", reinterpret_cast<const void*>(0x1234)); }, "0x1234"},
        FormatCase{"null_pointer", [] { return formatLog("%p", nullptr); }, "0x0"},
        FormatCase{"absent_under_d", [] { return formatLog("%d", std::optional<int>()); }, "(null)"},
        FormatCase{"huge_width_is_capped", [] { return std::to_string(formatLog("%99999999999d", 1).size()); },
                   "4096"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// %s and %@ take width and precision; precision never splits a UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
    TextConversion, LogFormatting,
    ::testing::Values(
        FormatCase{"int_under_s", [] { return formatLog("%s", 7); }, "7"},
        FormatCase{"string_under_s", [] { return formatLog("%s returning", std::string("_update")); },
                   "_update returning"},
        FormatCase{"bool_under_s", [] { return formatLog("%s", true); }, "YES"},
        FormatCase{"width", [] { return formatLog("[%5@] [%-5@] [%18s]", "ab", "ab", "x"); },
                   "[   ab] [ab   ] [                 x]"},
        FormatCase{"precision_at_boundary", [] { return formatLog("%.3s", "h\xC3\xA9llo"); }, "h\xC3\xA9"},
        FormatCase{"precision_inside_character", [] { return formatLog("%.2s", "h\xC3\xA9llo"); }, "h"},
        FormatCase{"star_width", [] { return formatLog("[%*d] [%.*s]", 5, 42, 2, "abcdef"); }, "[   42] [ab]"},
        FormatCase{"negative_star_width", [] { return formatLog("[%*d]", -4, 1); }, "[1   ]"},
        FormatCase{"most_negative_star_width_is_capped",
                   [] { return formatLog("[%*d]", std::numeric_limits<long long>::min(), 1).substr(0, 4); }, "[1  "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What the formatter prints when the text and its arguments disagree.
INSTANTIATE_TEST_SUITE_P(
    Mismatch, LogFormatting,
    ::testing::Values(
        FormatCase{"missing_argument", [] { return formatLog("a %@ b %d", "x"); }, "a x b <missing %d>"},
        FormatCase{"no_arguments", [] { return formatLog("%@ and %ld"); }, "<missing %@> and <missing %ld>"},
        FormatCase{"extra_argument", [] { return formatLog("a %@", "x", 2, "y"); }, "a x <extra: 2, y>"},
        FormatCase{"text_under_d", [] { return formatLog("pid: %d", std::string("abc")); },
                   "pid: <wrong type for %d: abc>"},
        FormatCase{"object_under_f", [] { return formatLog("%.1f", kDescribed); }, "<wrong type for %.1f: <Described>>"},
        FormatCase{"double_under_x", [] { return formatLog("%x", 1.5); }, "<wrong type for %x: 1.5>"},
        FormatCase{"text_under_p", [] { return formatLog("%p", "abc"); }, "<wrong type for %p: abc>"},
        FormatCase{"star_missing", [] { return formatLog("%*d"); }, "<missing %*d>"},
        FormatCase{"percent", [] { return formatLog("100%% of %d", 3); }, "100% of 3"},
        FormatCase{"unknown_conversion_kept", [] { return formatLog("%K == %@", "x"); }, "%K == x"},
        FormatCase{"trailing_percent", [] { return formatLog("50%", 1); }, "50% <extra: 1>"},
        FormatCase{"unfinished_conversion", [] { return formatLog("x %-08.3l"); }, "x %-08.3l"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An object's description is asked for only when a %@ prints it.
TEST(LogFormatter, DescribesOnlyWhatIsPrinted) {
  struct Counting {
    // Points at the test's counter, so copies of the object would still count into the same
    // integer.
    int* calls;
    std::string description() const {
      // Allowed in a const method because const covers the pointer member, not the int behind it.
      ++*calls;
      return "c";
    }
  };
  int calls = 0;
  Counting object{&calls};
  const std::string address = formatLog("%p", object);
  // The address changes from run to run, so just its prefix is checked.
  EXPECT_EQ(address.rfind("0x", 0), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(formatLog("%@ %@", object, object), "c c");
  // The same object is printed twice and asked twice; its text is not kept between conversions.
  EXPECT_EQ(calls, 2);
}

}  // namespace
