/*
 * Checks how a handle, such as a phone number, an e-mail address, a device ID or a token
 * destination, is classified and converted between its bare ID and its prefixed URI. The first
 * table lets the code work out the type, while the second passes the type in. Equivalence then
 * compares handles after normalisation, and the list test runs the conversions over whole vectors.
 * The last tests cover login IDs, which lose their decoration but keep their case, and the
 * building of device IDs.
 */
#include "platform/strings/VZIDs.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace hvx {
namespace {

struct HandleCase {
  const char* name;
  std::string handle;
  int64_t type;
  const char* stripped;   // _stripVZIDPrefix
  const char* bestGuess;  // _bestGuessURI
  friend void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }
};

class Handle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(Handle, TypeStrippedFormAndBestGuessURI) {
  const HandleCase& c = GetParam();
  EXPECT_EQ(_VZIDType(c.handle), c.type);
  // Both type functions must agree on all of these handles, with or without a prefix.
  EXPECT_EQ(_VZBestGuessVZIDType(c.handle), c.type);
  // Removes the prefix and nothing else: formatting, letter case and outer spaces stay as they
  // are.
  EXPECT_EQ(_stripVZIDPrefix(c.handle), c.stripped);
  const std::string uri = _bestGuessURI(c.handle);
  EXPECT_EQ(uri, c.bestGuess);
  // The URI is normalised: guessing again changes nothing and keeps the type.
  EXPECT_EQ(_bestGuessURI(uri), uri);
  EXPECT_EQ(_VZIDType(uri), c.type);
}

// Text with no known prefix that is not a phone number falls back to e-mail, so "bob" becomes
// "mailto:bob" and "12", too short for a number, "mailto:12". Only empty or blank text has the
// unknown type, and it comes back unchanged, spaces included. A token destination keeps its prefix
// even in the stripped form.
INSTANTIATE_TEST_SUITE_P(
    Cases, Handle,
    ::testing::Values(
        HandleCase{"formatted_phone", "+1 (555) 010-9999", kVZIDTypePhoneNumber, "+1 (555) 010-9999",
                   "tel:+15550109999"},
        HandleCase{"tel_uri", "tel:+1 555 010 9999", kVZIDTypePhoneNumber, "+1 555 010 9999", "tel:+15550109999"},
        HandleCase{"upper_case_tel", "TEL:+15550109999", kVZIDTypePhoneNumber, "+15550109999", "tel:+15550109999"},
        HandleCase{"email", "Someone@Example.com", kVZIDTypeEmail, "Someone@Example.com",
                   "mailto:someone@example.com"},
        HandleCase{"mailto_uri", "mailto:Someone@Example.com", kVZIDTypeEmail, "Someone@Example.com",
                   "mailto:someone@example.com"},
        // Only a prefix at the very start is stripped; the URI functions trim first.
        HandleCase{"padded_mailto", " MailTo: someone@example.com ", kVZIDTypeEmail, " MailTo: someone@example.com ",
                   "mailto:someone@example.com"},
        HandleCase{"device", "device:6B29FC40-CA47-1067-B31D-00DD010662DA", kVZIDTypeDevice,
                   "6B29FC40-CA47-1067-B31D-00DD010662DA", "device:6B29FC40-CA47-1067-B31D-00DD010662DA"},
        HandleCase{"token_destination", "token:0A0B/mailto:x@example.com", kVZIDTypeToken,
                   "token:0A0B/mailto:x@example.com", "token:0A0B/mailto:x@example.com"},
        HandleCase{"empty", "", kVZIDTypeUnknown, "", ""},
        HandleCase{"white_space", "  ", kVZIDTypeUnknown, "  ", "  "},
        HandleCase{"plain_name", "bob", kVZIDTypeEmail, "bob", "mailto:bob"},
        HandleCase{"too_short_for_phone", "12", kVZIDTypeEmail, "12", "mailto:12"},
        HandleCase{"bare_tel_prefix", "tel:", kVZIDTypePhoneNumber, "", "tel:"},
        // A prefix of another type after the first belongs to the ID.
        HandleCase{"nested_prefix", "mailto:tel:+15550109999", kVZIDTypeEmail, "tel:+15550109999",
                   "mailto:tel:+15550109999"},
        HandleCase{"unknown_scheme", "sip:Bob@example.com", kVZIDTypeEmail, "sip:Bob@example.com",
                   "mailto:sip:bob@example.com"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct FormCase {
  const char* name;
  std::string handle;
  // Given by the caller and not derived from the handle, so the two may disagree.
  int64_t type;
  const char* id;   // _IDFromVZIDType
  const char* uri;  // _URIFromVZIDType
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class HandleForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(HandleForm, IDAndURIForAGivenType) {
  const FormCase& c = GetParam();
  EXPECT_EQ(_IDFromVZIDType(c.handle, c.type), c.id);
  EXPECT_EQ(_URIFromVZIDType(c.handle, c.type), c.uri);
}

// Only the prefix of the given type is removed: "tel:+1555" taken as an e-mail keeps "tel:" as
// part of the ID and becomes "mailto:tel:+1555". Phone numbers lose their punctuation and e-mails
// their upper case, but device IDs and tokens are just trimmed. For a type without rules, such as
// 7, even the outer spaces stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleForm,
    ::testing::Values(
        FormCase{"phone_from_uri", "tel:+1 (555) 010-9999", kVZIDTypePhoneNumber, "+15550109999", "tel:+15550109999"},
        FormCase{"phone_with_dots", "+1.555.010.9999", kVZIDTypePhoneNumber, "+15550109999", "tel:+15550109999"},
        FormCase{"email_folded", "Mailto:Someone@Example.COM ", kVZIDTypeEmail, "someone@example.com",
                 "mailto:someone@example.com"},
        FormCase{"email_keeps_other_prefix", "tel:+1555", kVZIDTypeEmail, "tel:+1555", "mailto:tel:+1555"},
        FormCase{"device_keeps_case", " device:AbC-1 ", kVZIDTypeDevice, "AbC-1", "device:AbC-1"},
        FormCase{"token_is_its_own_uri", " token:0A/tel:+1 ", kVZIDTypeToken, "token:0A/tel:+1", "token:0A/tel:+1"},
        FormCase{"unknown_type_unchanged", " Whatever ", 7, " Whatever ", " Whatever "},
        FormCase{"unknown_type_minus_one", "x", kVZIDTypeUnknown, "x", "x"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct EquivalenceCase {
  const char* name;
  const char* first;
  const char* second;
  bool equivalent;
  friend void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }
};

class IDEquivalence : public ::testing::TestWithParam<EquivalenceCase> {};

// Equivalence is the same ID after normalisation, in both orders.
TEST_P(IDEquivalence, SameNormalisedIDOfTheSameType) {
  const EquivalenceCase& c = GetParam();
  EXPECT_EQ(PXAreIDsEquivalent(c.first, c.second), c.equivalent);
  EXPECT_EQ(PXAreIDsEquivalent(c.second, c.first), c.equivalent);
}

// The type takes part in the comparison, so "tel:5550100" and "mailto:5550100" differ although the
// text after the prefix is equal. Numbers must match in full: no country code is assumed and no
// common ending is accepted. Two empty handles are not equivalent, so a missing handle does not
// match another missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IDEquivalence,
    ::testing::Values(
        EquivalenceCase{"formatted_phone_and_uri", "tel:+1 (555) 010-9999", "+15550109999", true},
        EquivalenceCase{"dotted_phone", "+1.555.010.9999", " +15550109999 ", true},
        EquivalenceCase{"email_case_and_prefix", "mailto:Someone@Example.com", "someone@example.com", true},
        EquivalenceCase{"national_and_international_differ", "5550109999", "+15550109999", false},
        EquivalenceCase{"one_number_inside_another_differs", "15550109999", "5550109999", false},
        EquivalenceCase{"phone_and_email_differ", "tel:5550100", "mailto:5550100", false},
        EquivalenceCase{"device_keeps_case", "device:AbC", "device:abc", false},
        EquivalenceCase{"same_device", "device:AbC", " device:AbC", true},
        EquivalenceCase{"empty_names_nobody", "", "", false},
        EquivalenceCase{"blank_and_number", "  ", "+15550100", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HandleLists, URIsAndIDsMapOneForOneInOrder) {
  // The empty entry must keep its place in the output, otherwise later IDs would no longer line up
  // with their URIs.
  const std::vector<std::string> uris{"tel:+1 555 0100", "MAILTO:Someone@Example.com", "device:X1",
                                      "token:0A/tel:+1", "", "plain@example.com"};
  const std::vector<std::string> ids = _IDsFromURIs(uris);
  // An ID has lost its prefix, so the way back has to guess the type again. "device:X1" becomes
  // "X1", which then reads as an e-mail and is also lower-cased to "mailto:x1". The token
  // destination survives because its ID is the whole string.
  EXPECT_EQ(ids, (std::vector<std::string>{"+15550100", "someone@example.com", "X1", "token:0A/tel:+1", "",
                                           "plain@example.com"}));
  // Phone numbers and e-mail addresses survive the way back; a bare device ID reads as an e-mail.
  EXPECT_EQ(_URIsFromIDs(ids), (std::vector<std::string>{"tel:+15550100", "mailto:someone@example.com",
                                                         "mailto:x1", "token:0A/tel:+1", "",
                                                         "mailto:plain@example.com"}));
  // An empty list is valid input and gives an empty list.
  EXPECT_TRUE(_IDsFromURIs({}).empty());
}

TEST(LoginID, StripsDecorationButKeepsCase) {
  EXPECT_EQ(QLStripLoginID(" mailto:Someone@Example.com "), "Someone@Example.com");
  // The space after the prefix goes too, but the spaces inside the number stay, as this function
  // does not canonicalise.
  EXPECT_EQ(QLStripLoginID("tel: +1 555 0100"), "+1 555 0100");
  EXPECT_EQ(QLStripLoginID("someone@example.com"), "someone@example.com");
  EXPECT_EQ(QLStripLoginID("token:0A/x"), "token:0A/x");
  EXPECT_EQ(QLStripLoginID(""), "");
}

TEST(DeviceID, BuildsAndStripsBack) {
  const std::optional<std::string> id = HVXCopyIDForDeviceUniqueID("6B29FC40-CA47-1067-B31D-00DD010662DA");
  // Stops the test here if nothing was built, since the lines below dereference the optional.
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "device:6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(_VZIDType(*id), kVZIDTypeDevice);
  EXPECT_EQ(_stripVZIDPrefix(*id), "6B29FC40-CA47-1067-B31D-00DD010662DA");
  // Without a unique ID there is no result, instead of a bare "device:" prefix.
  EXPECT_FALSE(HVXCopyIDForDeviceUniqueID(""));
}

}  // namespace
}  // namespace hvx
