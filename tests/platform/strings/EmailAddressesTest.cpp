/*
 * Checks when two e-mail handles count as the same address. Each table row gives two strings and
 * the expected answer, and the parameterised test puts the question in both orders. The rows pin
 * down what is ignored, namely ASCII letter case, a mailto: prefix and surrounding white space,
 * and what still separates two addresses, such as dots, plus tags or the domain.
 */
#include "platform/strings/EmailAddresses.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

struct EmailCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
  friend void PrintTo(const EmailCase& c, std::ostream* os) { *os << c.name; }
};

class EmailEquivalence : public ::testing::TestWithParam<EmailCase> {};

TEST_P(EmailEquivalence, FoldsCaseAndDecorationOnly) {
  const EmailCase& c = GetParam();
  EXPECT_EQ(QLAreEmailsLogicallyTheSame(c.a, c.b), c.same);
  // Swapping the arguments catches a comparison that cleans up just one side.
  EXPECT_EQ(QLAreEmailsLogicallyTheSame(c.b, c.a), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailEquivalence,
    ::testing::Values(EmailCase{"identical", "someone@example.com", "someone@example.com", true},
                      EmailCase{"letter_case", "Someone@Example.COM", "someone@example.com", true},
                      EmailCase{"mailto_prefix", "mailto:someone@example.com", "SOMEONE@example.com", true},
                      EmailCase{"upper_case_prefix", "MAILTO:someone@example.com", "mailto:Someone@example.com", true},
                      EmailCase{"white_space", " \tsomeone@example.com\n", "mailto: someone@example.com ", true},
                      EmailCase{"other_domain", "someone@example.com", "someone@example.org", false},
                      EmailCase{"dots_count", "some.one@example.com", "someone@example.com", false},
                      EmailCase{"plus_tags_count", "someone+tag@example.com", "someone@example.com", false},
                      EmailCase{"non_ascii_not_folded", "\xC3\xA4@example.com", "\xC3\x84@example.com", false},
                      EmailCase{"other_prefix_kept", "tel:+15550109999", "+15550109999", false},
                      EmailCase{"both_empty", "", "", false},
                      EmailCase{"empty_after_prefix", "mailto:", " ", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
