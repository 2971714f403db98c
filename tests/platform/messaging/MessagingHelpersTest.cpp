// The UUID forms, the encryption-type names and the caller-ID choice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/HVXCallerID.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/messaging/UUIDData.h"
#include "platform/strings/Base64Data.h"

namespace {

// The bytes stand in the order in which the text form prints them: 12 34 56 78, then 9A BC, then
// 4D EF. No group is byte-swapped.
const hvx::Data kUUIDBytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                              0x80, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

TEST(UUIDData, TextFormsAndTheirBytes) {
  EXPECT_EQ(HVXGetUUIDData("12345678-9ABC-4DEF-8001-23456789ABCD"), kUUIDBytes);
  EXPECT_EQ(HVXGetUUIDData("12345678-9abc-4def-8001-23456789abcd"), kUUIDBytes) << "either case";
  // The rows with a space or braces replace digits instead of adding characters. They keep the
  // proper length of 36 and the hyphens in place, so only a check of each digit can refuse them.
  const char* refused[] = {
      "",
      "12345678-9ABC-4DEF-8001-23456789ABC",     // one digit short
      "12345678-9ABC-4DEF-8001-23456789ABCDE",   // one digit long
      "123456789ABC4DEF800123456789ABCD",        // no hyphens
      "12345678_9ABC_4DEF_8001_23456789ABCD",    // other separators
      "1234567-89ABC-4DEF-8001-23456789ABCD",    // a hyphen out of place
      "12345678-9ABC-4DEF-8001-23456789ABCG",    // not hex
      " 2345678-9ABC-4DEF-8001-23456789ABCD",    // white space
      "{2345678-9ABC-4DEF-8001-23456789ABC}",
  };
  for (const char* text : refused) EXPECT_FALSE(HVXGetUUIDData(text)) << text;
}

TEST(UUIDData, PushObjectsToText) {
  const std::string text = "12345678-9ABC-4DEF-8001-23456789ABCD";
  // A push object may hold the 16 raw bytes or a string with their base64 form. Both give the
  // upper-case text.
  EXPECT_EQ(QJUUIDPushObjectToString(hvx::Value(kUUIDBytes)), text);
  EXPECT_EQ(QJUUIDPushObjectToString(hvx::Value(PXStringFromBaseData(kUUIDBytes))), text) << "base64 of the bytes";
  EXPECT_EQ(QJUUIDStringFromData(*HVXGetUUIDData(text)), text);
  // Data one byte short or long is refused. So is the finished UUID text, because a string is
  // taken only as base64.
  const hvx::Value refused[] = {hvx::Value(hvx::Data(15, 1)), hvx::Value(hvx::Data(17, 1)), hvx::Value(text),
                                hvx::Value("not base64!"), hvx::Value(int64_t{16}), hvx::Value()};
  for (const hvx::Value& object : refused) EXPECT_FALSE(QJUUIDPushObjectToString(object)) << object.description();
}

TEST(EncryptionTypes, NamesBothWays) {
  EXPECT_EQ(HVXEncryptionTypeStringFromEncryptionType(0), "otr");
  EXPECT_EQ(HVXEncryptionTypeStringFromEncryptionType(1), "pair");
  EXPECT_EQ(HVXEncryptionTypeStringFromEncryptionType(2), "none");
  EXPECT_EQ(HVXEncryptionTypeStringFromEncryptionType(7), "unknown");
  for (int64_t type : {0, 1, 2}) {
    EXPECT_EQ(HVXEncryptionTypeFromEncryptionTypeString(HVXEncryptionTypeStringFromEncryptionType(type)), type);
  }
  EXPECT_EQ(HVXEncryptionTypeFromEncryptionTypeString("PaIr"), 1) << "ASCII case ignored";
  // No string at all means no encryption, whereas an empty string, two lines down, is a name that
  // was given but not recognised. Callers must keep the two apart.
  EXPECT_EQ(HVXEncryptionTypeFromEncryptionTypeString(std::nullopt), HVXEncryptionTypeNone) << "no \"E\"";
  EXPECT_EQ(HVXEncryptionTypeFromEncryptionTypeString("unknown"), HVXEncryptionTypeUnknown);
  EXPECT_EQ(HVXEncryptionTypeFromEncryptionTypeString(""), HVXEncryptionTypeUnknown);
}

// One call of HVXCopyCallerID: the fields between name and expected are its arguments in order. An
// expected value of nullopt means that no handle could be chosen.
struct CallerIDCase {
  const char* name;
  // Selects among the handles the account has and never adds one; an empty string counts as no
  // preference.
  std::optional<std::string> preferred;
  std::vector<std::string> aliases;
  std::optional<std::string> directoryHandle;
  // While this is false the directory handle is ignored, even when there is no other candidate.
  bool useDirectoryHandle;
  // Sets an order, not a filter: if no handle of the wanted kind exists, the first usable one is
  // taken.
  bool prefersPhoneNumbers;
  std::optional<std::string> expected;
};

TEST(CallerID, ChoiceAmongTheAccountsHandles) {
  // Both handles are spelled loosely on purpose. Matching looks past prefix, letter case and
  // number punctuation, but the result keeps the account's own spelling without its prefix, so
  // "+15550109999" finds and returns "+1 (555) 010-9999".
  const std::vector<std::string> both = {"mailto:A@Example.com", "tel:+1 (555) 010-9999"};
  // A preferred handle that matches beats everything else, including the wish for phone numbers.
  // Next comes the wanted kind, where a directory handle in use goes ahead of the account's e-mail
  // aliases. In the last row blanks are skipped, no e-mail is found and the first spelling of the
  // number is returned.
  const CallerIDCase cases[] = {
      {"no candidate", std::nullopt, {}, std::nullopt, false, false, std::nullopt},
      {"a directory handle the service does not register with", std::nullopt, {}, "dh@example.com", false, false,
       std::nullopt},
      {"e-mail first", std::nullopt, both, std::nullopt, false, false, "A@Example.com"},
      {"phone number first", std::nullopt, both, std::nullopt, false, true, "+1 (555) 010-9999"},
      {"no phone number: the first", std::nullopt, {"a@example.com", "b@example.com"}, std::nullopt, false, true,
       "a@example.com"},
      {"no e-mail: the first", std::nullopt, {"tel:+15550109999"}, std::nullopt, false, false, "+15550109999"},
      {"the directory handle unless phone numbers come first", std::nullopt, both, "dh@example.com", true, false,
       "dh@example.com"},
      {"the directory handle is not a phone number", std::nullopt, both, "dh@example.com", true, true,
       "+1 (555) 010-9999"},
      {"a preferred alias, in another form", "a@example.com", both, std::nullopt, false, true, "A@Example.com"},
      {"a preferred phone number, formatted otherwise", "+15550109999", both, std::nullopt, false, false,
       "+1 (555) 010-9999"},
      {"a preferred handle the account lacks is not used", "other@example.com", both, std::nullopt, false, false,
       "A@Example.com"},
      {"an empty preference", "", both, std::nullopt, false, true, "+1 (555) 010-9999"},
      {"the preferred directory handle", "mailto:dh@example.com", both, "dh@example.com", true, true,
       "dh@example.com"},
      {"empty and repeated aliases passed over", std::nullopt, {"", "  ", "tel:+15550109999", "+1 555 010 9999"},
       std::nullopt, false, false, "+15550109999"},
  };
  for (const CallerIDCase& c : cases) {
    EXPECT_EQ(HVXCopyCallerID(c.preferred, c.aliases, c.directoryHandle, c.useDirectoryHandle, c.prefersPhoneNumbers),
              c.expected)
        << c.name;
  }
}

TEST(CallerID, ServicesThatSendFromPhoneNumbers) {
  for (const char* service : {"com.vexlo.torvik", "com.vexlo.qvt", "com.vexlo.private.ferrix.sms"}) {
    EXPECT_TRUE(HVXPrefersPhoneNumbersForServiceIdentifier(service)) << service;
  }
  // Identifiers must match whole and in case: a known one in capitals or with ".x" appended does
  // not count.
  for (const char* service : {"com.vexlo.private.kq", "COM.VEXLO.TORVIK", "", "com.vexlo.torvik.x"}) {
    EXPECT_FALSE(HVXPrefersPhoneNumbersForServiceIdentifier(service)) << service;
  }
}

}  // namespace
