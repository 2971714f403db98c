/*
 * Feeds small man pages, written as C++ strings, to ManPageText::render and compares the texts it
 * gives character for character. The first two tests take pages it accepts and look at fonts,
 * tags, glyphs, filled and unfilled text and indents. The parameterised suite takes pages it
 * refuses and pairs each page and its wanted sections with the exact error text. A backslash of
 * the page is doubled in these literals, and the line numbers in the errors count from 1 within
 * the page.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/ManPageText.h"

namespace {

using platform::ManPageText;

// The blank goes before each word but the first, so 20 words of four letters give 99 characters
// with none trailing.
std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
  return out;
}

// DESCRIPTION and SEE ALSO are here to be left out, as the test does not ask for them. Adjacent
// literals join before the + applies, so the twenty words land under EXIT STATUS.
const std::string kPage = ".\\\" a comment\n"
                          ".TH TOOL 1 2026-01-01 halvix \"User Commands\"\n"
                          ".SH NAME\n"
                          "tool \\- does a thing\n"
                          ".SH SYNOPSIS\n"
                          ".B tool\n"
                          ".RB [ \\-\\-state\n"
                          ".IR DIR ]\n"
                          ".RI [ FILE \\ ...]\n"
                          ".br\n"
                          ".B tool \\-\\-help\n"
                          ".SH DESCRIPTION\n"
                          "Left out of the help.\n"
                          ".SH OPTIONS\n"
                          ".TP\n"
                          "\\fB\\-\\-state\\fR \\fIDIR\\fR, \\fB\\-\\-state=\\fIDIR\\fR\n"
                          "Keeps its state in \\fIDIR\\fR \\(em made when missing.\n"
                          ".TP\n"
                          ".B \\-v\n"
                          "Says more.\n"
                          ".PP\n"
                          "Options come first; it\\(aqs \"quoted\" text.\n"
                          ".SH \"EXIT STATUS\"\n"
                          + repeated("word", 20) + "\n"
                          ".SH SEE ALSO\n"
                          ".BR other (1)\n";

TEST(ManPageText, RendersTheChosenSectionsInPageOrder) {
  std::string error;
  // EXIT STATUS is asked for first, yet the text must follow the page, where NAME comes first.
  const std::optional<ManPageText> text = ManPageText::render(kPage, {"EXIT STATUS", "NAME", "SYNOPSIS", "OPTIONS"}, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(text->synopsis,
            "usage: tool [--state DIR] [FILE ...]\n"
            "       tool --help\n");
  // The two characters of -v leave room before column 8, so its text follows on the same line,
  // while the longer --state tag pushes its text to the next. The twenty words break after
  // fifteen: with the indent of 2 these take 76 columns, and a sixteenth would make 81.
  EXPECT_EQ(text->help,
            "tool - does a thing\n"
            "\n"
            "usage: tool [--state DIR] [FILE ...]\n"
            "       tool --help\n"
            "\n"
            "Options:\n"
            "  --state DIR, --state=DIR\n"
            "        Keeps its state in DIR -- made when missing.\n"
            "  -v    Says more.\n"
            "\n"
            "  Options come first; it's \"quoted\" text.\n"
            "\n"
            "Exit status:\n"
            "  " + repeated("word", 15) + "\n"
            "  " + repeated("word", 5) + "\n");
}

TEST(ManPageText, KeepsNoFillLinesAndNestedIndents) {
  // The SYNOPSIS stands here unasked because a page without one is refused. Runs of blanks survive
  // between .nf and .fi, and .RS moves the text from column 2 to 8 until .RE.
  const std::string page = ".SH SYNOPSIS\n.B x\n.SH EXAMPLES\n.nf\nx  \\-\\-a   b\n.fi\n.RS\nIndented.\n.RE\nBack.\n";
  std::string error;
  const std::optional<ManPageText> text = ManPageText::render(page, {"EXAMPLES"}, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(text->help, "Examples:\n  x  --a   b\n        Indented.\n  Back.\n");
}

struct RefusedCase {
  const char* name;
  std::string page;
  std::vector<std::string> sections;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ManPageTextRefusal : public ::testing::TestWithParam<RefusedCase> {};

// A page outside the subset fails the build rather than giving a help text that says less.
TEST_P(ManPageTextRefusal, SaysWhereAndWhy) {
  const RefusedCase& c = GetParam();
  std::string error;
  EXPECT_FALSE(ManPageText::render(c.page, c.sections, &error));
  EXPECT_EQ(error, c.error);
}

const std::string kHead = ".SH SYNOPSIS\n.B x\n.SH OPTIONS\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ManPageTextRefusal,
    ::testing::Values(
        RefusedCase{"unknown_request", kHead + ".SS Sub\n", {}, "line 4: the request .SS is not supported"},
        RefusedCase{"unknown_font", kHead + "\\fQbold\n", {}, "line 4: a font escape other than \\fB, \\fI, \\fR or \\fP"},
        RefusedCase{"unknown_glyph", kHead + "a \\(xx b\n", {}, "line 4: the unknown glyph \\(xx"},
        RefusedCase{"unknown_escape", kHead + "a \\n b\n", {}, "line 4: the unknown escape \\n"},
        RefusedCase{"trailing_backslash", kHead + "a \\\n", {}, "line 4: a line ends in a backslash"},
        RefusedCase{"empty_line", kHead + "\n", {}, "line 4: an empty line (use .PP)"},
        RefusedCase{"leading_blank", kHead + " text\n", {}, "line 4: a line starting with a blank"},
        RefusedCase{"text_before_a_section", "text\n.SH SYNOPSIS\n.B x\n", {}, "line 1: text before the first .SH"},
        RefusedCase{"tagged_synopsis", ".SH SYNOPSIS\n.TP\n", {}, "line 2: .TP in the SYNOPSIS"},
        RefusedCase{"tag_missing", kHead + ".TP\n.PP\n", {}, "line 5: a .TP without its tag"},
        RefusedCase{"tagged_ip", kHead + ".IP x\n", {}, "line 4: .IP with a tag (use .TP)"},
        RefusedCase{"re_without_rs", kHead + ".RE\n", {}, "line 4: .RE without .RS"},
        RefusedCase{"bold_next_line", kHead + ".B\n", {}, "line 4: .B without arguments"},
        RefusedCase{"section_missing", kHead + "text\n", {"EXIT STATUS"}, "no section EXIT STATUS"},
        RefusedCase{"no_synopsis", ".SH NAME\nx\n", {}, "no SYNOPSIS"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
