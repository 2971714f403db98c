/*
 * Checks how a stored account entry is named and laid out. credentialAccount() joins service and
 * user name into one unambiguous key, encode() writes the entry as a binary property list, and
 * decode() accepts the bytes only if layout, value types and the expected service and user name
 * all fit.
 */
#include "platform/passwords/PasswordManagerItem.h"

#include <gtest/gtest.h>

#include "platform/plist/BinaryPlistWriter.h"
#include "platform/value/Value.h"

namespace {

using hvx::PasswordManagerItem;
using hvx::Value;
using hvx::ValueDictionary;

TEST(PasswordManagerItem, CredentialAccountsCannotCollide) {
  // The number in front is the length of the service, 5 for "Qalmo", and fixes where the service
  // ends whatever colons follow.
  EXPECT_EQ(PasswordManagerItem::credentialAccount("Qalmo", "someone@example.com"), "5:Qalmo:someone@example.com");
  // These give "3:a:b:c" and "1:a:b:c"; without the length both would be "a:b:c".
  EXPECT_NE(PasswordManagerItem::credentialAccount("a:b", "c"), PasswordManagerItem::credentialAccount("a", "b:c"));
  // A service that itself looks like a length prefix: "3:1:a:" against "1:1:a".
  EXPECT_NE(PasswordManagerItem::credentialAccount("1:a", ""), PasswordManagerItem::credentialAccount("1", "a"));
}

TEST(PasswordManagerItem, RoundTripsEveryField) {
  PasswordManagerItem item;
  item.username = "someone@example.com";
  item.service = "Qalmo";
  item.profileID = "D:1";
  item.selfHandle = "mailto:someone@example.com";
  item.authToken = hvx::SensitiveString("token");
  item.password = hvx::SensitiveString("password");
  item.accountStatus = 5103;
  item.handles = {"mailto:a@example.com", "tel:+15555550100"};
  std::optional<hvx::Data> bytes = item.encode();
  ASSERT_TRUE(bytes);
  std::optional<PasswordManagerItem> back = PasswordManagerItem::decode(*bytes, "Qalmo", "someone@example.com");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profileID, item.profileID);
  EXPECT_EQ(back->selfHandle, item.selfHandle);
  EXPECT_EQ(back->authToken, item.authToken);
  EXPECT_EQ(back->password, item.password);
  EXPECT_EQ(back->accountStatus, item.accountStatus);
  EXPECT_EQ(back->handles, item.handles);
  // The caller passes the service and user name it looked up, and decode() compares them with
  // those inside the entry.
  EXPECT_FALSE(PasswordManagerItem::decode(*bytes, "Pellux", "someone@example.com"))
      << "an entry filed under another account is refused";
}

// Dereferences the result unchecked, so pass only dictionaries that can be encoded.
hvx::Data encoded(const ValueDictionary& d) { return *hvx::BinaryPlistWriter::encode(Value(d)).bytes; }

TEST(PasswordManagerItem, RefusesOtherLayouts) {
  // The smallest accepted entry. It must decode, or the refusals below would prove nothing about
  // the one change each makes.
  const ValueDictionary good{{"version", Value(int64_t{1})}, {"user-name", Value("u")}, {"service", Value("s")}};
  ASSERT_TRUE(PasswordManagerItem::decode(encoded(good), "s", "u"));

  auto with = [&](const std::string& key, Value value) {
    ValueDictionary d = good;
    d.set(key, std::move(value));
    return d;
  };
  // An unknown version, a wrong type for each of several fields, a handle that is not text inside
  // a proper array, and last an entry with no version at all.
  const ValueDictionary bad[] = {
      with("version", Value(int64_t{2})),         with("version", Value("1")),
      with("auth-token", Value(int64_t{5})),      with("account-status", Value("0")),
      with("handles", Value("mailto:a@b")),       with("handles", Value(Value::Array{Value(int64_t{1})})),
      with("profile-id", Value(hvx::Data{1, 2})), ValueDictionary{{"user-name", Value("u")}, {"service", Value("s")}},
  };
  for (const ValueDictionary& d : bad) EXPECT_FALSE(PasswordManagerItem::decode(encoded(d), "s", "u")) << Value(d).description();
  // The first is a bare start of a header with nothing behind it; the second is a well-formed
  // property list whose root is an array, not a dictionary.
  EXPECT_FALSE(PasswordManagerItem::decode(hvx::Data{'b', 'p', 'l', 'i', 's', 't'}, "s", "u"));
  EXPECT_FALSE(PasswordManagerItem::decode(*hvx::BinaryPlistWriter::encode(Value(Value::Array{})).bytes, "s", "u"));
}

}  // namespace
