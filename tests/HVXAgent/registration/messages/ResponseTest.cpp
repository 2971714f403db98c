// Reading server responses into properties: every key of each class, keys that are missing,
// and values of the wrong kind (absent, with a warning).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// Shared by the rows of many classes, since the alert is mostly read by a base class; each such
// row checks that the subclass still passes the response on to it.
const ValueDictionary kAlert = {{"title", Value("Sign in again")}};

// One response and what must be readable afterwards. The check gets the base type so that rows for
// different classes fit in one table; expect() restores the real type.
struct ResponseCase {
  const char* name;
  std::function<std::shared_ptr<HVXBaseMessage>()> make;
  ValueDictionary response;
  std::function<void(const HVXBaseMessage&)> check;
  // Names the kind found and the key, as in: Ignoring string under "alert". With nullptr the test
  // demands that no such warning is logged at all.
  const char* warning;  // a wrong-kind warning the read must log, or nullptr for none
};

void PrintTo(const ResponseCase& row, std::ostream* out) { *out << row.name; }

// Returns a factory, not a message: the object is created when the test runs, inside the fixture's
// environment, and starts with no properties set.
template <class T>
std::function<std::shared_ptr<HVXBaseMessage>()> make() {
  return [] { return std::make_shared<T>(); };
}

// Wraps a check for one class as a check on the base type. T cannot be deduced from a lambda, so
// each row names it; it must be the class given to make().
template <class T>
std::function<void(const HVXBaseMessage&)> expect(std::function<void(const T&)> check) {
  return [check](const HVXBaseMessage& message) {
    const T* typed = dynamic_cast<const T*>(&message);
    // Ends only this lambda, which is enough to keep the null pointer from being dereferenced when
    // a row names two different classes.
    ASSERT_NE(typed, nullptr);
    check(*typed);
  };
}

// Serves the rows for "validated", which accepts more kinds than other keys. 1, "1" and true give
// true; 0, "0", false and an absent key give false. The word "yes" counts as zero and 0.5 is cut
// to 0, both without a warning. Data gives false too, but with a warning.
std::function<void(const HVXBaseMessage&)> validatedIs(bool expected) {
  return expect<HVXProfileGetDefaultInvitationContext>(
      [expected](const auto& m) { EXPECT_EQ(m.responseValidated(), expected); });
}

// Roughly three sorts of row for the classes: every key present and well formed, a key absent, and
// a value of the wrong kind. A wrong kind must leave the property unset and log a warning, and
// must not stop the reading of other keys.
std::vector<ResponseCase> responseCases() {
  using Auth = HVXProfileAuthenticationMessage;
  using DefaultContext = HVXProfileGetDefaultInvitationContext;
  return {
      {"SignInReadsEveryKey", make<Auth>(),
       {{"profile-id", Value("P:1")},
        {"auth-token", Value("ABCDEF0123456789ABCDEF")},
        {"alert", Value(kAlert)},
        {"self-handle", Value(ValueDictionary{{"uri", Value("mailto:a@example.com")}})}},
       expect<Auth>([](const Auth& m) {
         EXPECT_EQ(m.responseProfileID(), "P:1");
         // Guards the next line, which reaches through the optional for the token's text.
         ASSERT_TRUE(m.responseAuthorizationToken());
         EXPECT_EQ(m.responseAuthorizationToken()->value(), "ABCDEF0123456789ABCDEF");
         EXPECT_EQ(m.responseAlertInfo(), kAlert);
         // The server sends a dictionary, and the property holds only its "uri". Either level can
         // be of the wrong kind: a plain string instead of the dictionary warns about
         // "self-handle", a number inside it warns about "uri".
         EXPECT_EQ(m.responseSelfHandle(), "mailto:a@example.com");
       }),
       nullptr},
      {"SignInSelfHandleNotADictionary", make<Auth>(), {{"self-handle", Value("mailto:a@example.com")}},
       expect<Auth>([](const Auth& m) { EXPECT_EQ(m.responseSelfHandle(), std::nullopt); }),
       "Ignoring string under \"self-handle\""},
      {"SignInSelfHandleURINotAString", make<Auth>(), {{"self-handle", Value(ValueDictionary{{"uri", Value(3)}})}},
       expect<Auth>([](const Auth& m) { EXPECT_EQ(m.responseSelfHandle(), std::nullopt); }),
       "Ignoring integer under \"uri\""},
      {"SignInTokenAsNumber", make<Auth>(), {{"auth-token", Value(12)}, {"profile-id", Value("P:1")}},
       expect<Auth>([](const Auth& m) {
         // The number 12 is not turned into the text "12": a token must arrive as a string.
         EXPECT_FALSE(m.responseAuthorizationToken());
         EXPECT_EQ(m.responseProfileID(), "P:1") << "the other keys are still read";
       }),
       "Ignoring integer under \"auth-token\""},
      {"SignInEmptyAnswer", make<Auth>(), {},
       expect<Auth>([](const Auth& m) {
         // Absent keys are normal and differ from wrong kinds: the properties stay unset, but the
         // row expects no warning.
         EXPECT_FALSE(m.responseProfileID());
         EXPECT_FALSE(m.responseAuthorizationToken());
         EXPECT_FALSE(m.responseAlertInfo());
         EXPECT_FALSE(m.responseSelfHandle());
       }),
       nullptr},
      {"DefaultContextReadsEveryKey", make<DefaultContext>(),
       {{"region-id", Value("R:CH")},
        {"base-phone-number", Value("+41")},
        {"extra", Value(ValueDictionary{{"k", Value(1)}})},
        {"validated", Value(1)},
        {"alert", Value(kAlert)}},
       expect<DefaultContext>([](const DefaultContext& m) {
         EXPECT_EQ(m.responseRegionID(), "R:CH");
         EXPECT_EQ(m.responseBasePhoneNumber(), "+41");
         // The parentheses are needed because the preprocessor does not treat braces as grouping
         // and would split the macro's arguments at the comma inside them.
         EXPECT_EQ(m.responseExtraInfo(), (ValueDictionary{{"k", Value(1)}}));
         // A plain bool and not an optional, so an absent key cannot be told from a zero; both
         // read as false.
         EXPECT_TRUE(m.responseValidated());
         EXPECT_EQ(m.responseAlertInfo(), kAlert) << "the profile base reads the alert";
       }),
       nullptr},
      {"ValidatedZero", make<DefaultContext>(), {{"validated", Value(0)}}, validatedIs(false), nullptr},
      {"ValidatedZeroText", make<DefaultContext>(), {{"validated", Value("0")}}, validatedIs(false), nullptr},
      {"ValidatedAbsent", make<DefaultContext>(), {}, validatedIs(false), nullptr},
      {"ValidatedOneText", make<DefaultContext>(), {{"validated", Value("1")}}, validatedIs(true), nullptr},
      {"ValidatedTrue", make<DefaultContext>(), {{"validated", Value(true)}}, validatedIs(true), nullptr},
      {"ValidatedFalse", make<DefaultContext>(), {{"validated", Value(false)}}, validatedIs(false), nullptr},
      {"ValidatedWordIsZero", make<DefaultContext>(), {{"validated", Value("yes")}}, validatedIs(false), nullptr},
      {"ValidatedHalfCutsToZero", make<DefaultContext>(), {{"validated", Value(0.5)}}, validatedIs(false), nullptr},
      {"ValidatedData", make<DefaultContext>(), {{"validated", Value(Data{1})}}, validatedIs(false),
       "Ignoring data under \"validated\""},
      {"ExtraNotADictionary", make<DefaultContext>(), {{"extra", Value(Value::Array{})}},
       expect<DefaultContext>([](const DefaultContext& m) { EXPECT_FALSE(m.responseExtraInfo()); }),
       "Ignoring array under \"extra\""},
      {"ValidationReadsRegion", make<HVXProfileValidateInvitationContext>(),
       {{"region-id", Value("R:DE")}, {"base-phone-number", Value("+49")}, {"extra", Value(ValueDictionary{})}},
       expect<HVXProfileValidateInvitationContext>([](const auto& m) {
         EXPECT_EQ(m.responseRegionID(), "R:DE");
         EXPECT_EQ(m.responseBasePhoneNumber(), "+49");
         // An empty dictionary is a value of its own: the property is present and empty, not
         // absent.
         EXPECT_EQ(m.responseExtraInfo(), ValueDictionary{});
       }),
       nullptr},
      {"ValidationRegionAsNumber", make<HVXProfileValidateInvitationContext>(), {{"region-id", Value(49)}},
       expect<HVXProfileValidateInvitationContext>([](const auto& m) { EXPECT_FALSE(m.responseRegionID()); }),
       "Ignoring integer under \"region-id\""},
      {"VettingStatus", make<HVXProfileValidateHandleMessage>(), {{"vetting-status", Value(5051)}},
       expect<HVXProfileValidateHandleMessage>([](const auto& m) { EXPECT_EQ(m.responseVettingStatus(), 5051); }),
       nullptr},
      {"VettingStatusAsText", make<HVXProfileValidateHandleMessage>(), {{"vetting-status", Value("5051")}},
       expect<HVXProfileValidateHandleMessage>([](const auto& m) { EXPECT_FALSE(m.responseVettingStatus()); }),
       "Ignoring string under \"vetting-status\""},
      {"LinkVettingStatus", make<HVXProfileLinkHandleMessage>(),
       {{"vetting-status", Value(0)}, {"alert", Value(kAlert)}},
       expect<HVXProfileLinkHandleMessage>([](const auto& m) {
         // Status 0 must come back as a present 0. Code that took zero for "no status" would fail
         // here.
         EXPECT_EQ(m.responseVettingStatus(), 0);
         EXPECT_EQ(m.responseAlertInfo(), kAlert);
       }),
       nullptr},
      {"UnlinkReadsTheAlert", make<HVXProfileUnlinkHandleMessage>(), {{"alert", Value(kAlert)}},
       expect<HVXProfileUnlinkHandleMessage>([](const auto& m) { EXPECT_EQ(m.responseAlertInfo(), kAlert); }),
       nullptr},
      {"AlertNotADictionary", make<HVXProfileUnlinkHandleMessage>(), {{"alert", Value("text")}},
       expect<HVXProfileUnlinkHandleMessage>([](const auto& m) { EXPECT_FALSE(m.responseAlertInfo()); }),
       "Ignoring string under \"alert\""},
      {"AuthenticateReadsCertificateAndUser", make<HVXAuthenticateMessage>(),
       {{"cert", Value(Data{0x30, 0x82})}, {"user-id", Value("D:1")}, {"alert", Value(kAlert)}},
       expect<HVXAuthenticateMessage>([](const auto& m) {
         // The certificate is expected as raw data; the row after this one sends the text "MIIB"
         // and must get nothing, so no base64 decoding is done on it.
         EXPECT_EQ(m.responseCertificate(), (Data{0x30, 0x82}));
         EXPECT_EQ(m.responseUserID(), "D:1");
         EXPECT_EQ(m.responseAlertInfo(), kAlert);
       }),
       nullptr},
      {"AuthenticateCertificateAsText", make<HVXAuthenticateMessage>(), {{"cert", Value("MIIB")}},
       expect<HVXAuthenticateMessage>([](const auto& m) { EXPECT_FALSE(m.responseCertificate()); }),
       "Ignoring string under \"cert\""},
      {"RegistrationReadsServicesAndHeartbeat", make<HVXRegistrationMessage>(),
       {{"services", Value(Value::Array{Value(ValueDictionary{{"service", Value("com.vexlo.torvik")}})})},
        {"next-hbi", Value(86400)},
        {"alert", Value(kAlert)}},
       expect<HVXRegistrationMessage>([](const auto& m) {
         // Stops the check before the size is read through an empty optional.
         ASSERT_TRUE(m.responseServices());
         EXPECT_EQ(m.responseServices()->size(), 1u);
         // The heartbeat takes numbers only. The rows below send 3600.75, which is cut to 3600
         // without a warning; the text "86400", which is refused although "validated" accepts
         // text; and 1e300, which fits no integer and is left absent with a warning.
         EXPECT_EQ(m.responseHBI(), 86400);
         EXPECT_EQ(m.responseAlertInfo(), kAlert);
       }),
       nullptr},
      {"HeartbeatAsDoubleIsCut", make<HVXRegistrationMessage>(), {{"next-hbi", Value(3600.75)}},
       expect<HVXRegistrationMessage>([](const auto& m) { EXPECT_EQ(m.responseHBI(), 3600); }), nullptr},
      {"HeartbeatAsText", make<HVXRegistrationMessage>(), {{"next-hbi", Value("86400")}},
       expect<HVXRegistrationMessage>([](const auto& m) { EXPECT_FALSE(m.responseHBI()); }),
       "Ignoring string under \"next-hbi\""},
      {"HeartbeatOutOfRange", make<HVXRegistrationMessage>(), {{"next-hbi", Value(1e300)}},
       expect<HVXRegistrationMessage>([](const auto& m) { EXPECT_FALSE(m.responseHBI()); }),
       "Ignoring double under \"next-hbi\""},
      {"ServicesAsDictionary", make<HVXRegistrationMessage>(), {{"services", Value(ValueDictionary{})}},
       expect<HVXRegistrationMessage>([](const auto& m) { EXPECT_FALSE(m.responseServices()); }),
       "Ignoring dictionary under \"services\""},
      {"CredentialCheckReadsTypedValues", make<HVXValidateCredentialsMessage>(),
       {{"message", Value("ok")}, {"user-id", Value("P:1")}, {"status", Value(0)}, {"origin", Value(2)},
        {"alert", Value(kAlert)}},
       expect<HVXValidateCredentialsMessage>([](const auto& m) {
         EXPECT_EQ(m.responseMessage(), "ok");
         EXPECT_EQ(m.responseUserID(), "P:1");
         // Another zero that must stay distinct from an absent status; the next row sends the text
         // "0", which is refused.
         EXPECT_EQ(m.responseStatus(), 0);
         EXPECT_EQ(m.responseOrigin(), 2);
         // The response does carry an alert, so this shows that the class ignores it, unlike the
         // other classes in the table.
         EXPECT_FALSE(m.responseAlertInfo()) << "this class reads only its four keys";
       }),
       nullptr},
      {"CredentialStatusAsText", make<HVXValidateCredentialsMessage>(), {{"status", Value("0")}},
       expect<HVXValidateCredentialsMessage>([](const auto& m) { EXPECT_FALSE(m.responseStatus()); }),
       "Ignoring string under \"status\""},
      {"CredentialMessageAsNumber", make<HVXValidateCredentialsMessage>(), {{"message", Value(1)}},
       expect<HVXValidateCredentialsMessage>([](const auto& m) { EXPECT_FALSE(m.responseMessage()); }),
       "Ignoring integer under \"message\""},
      {"DependentRegistrations", make<HVXGetDependentRegistrationMessage>(),
       {{"registrations", Value(Value::Array{Value(ValueDictionary{{"push-token", Value(Data{1})}})})},
        {"alert", Value(kAlert)}},
       expect<HVXGetDependentRegistrationMessage>([](const auto& m) {
         // Fatal, since the size is read through the optional next. The entries themselves are
         // kept as dictionaries and not checked here.
         ASSERT_TRUE(m.responseRegistrations());
         EXPECT_EQ(m.responseRegistrations()->size(), 1u);
         EXPECT_EQ(m.responseAlertInfo(), kAlert);
       }),
       nullptr},
      {"DependentRegistrationsAsText", make<HVXGetDependentRegistrationMessage>(), {{"registrations", Value("x")}},
       expect<HVXGetDependentRegistrationMessage>([](const auto& m) { EXPECT_FALSE(m.responseRegistrations()); }),
       "Ignoring string under \"registrations\""},
      {"HandlesAndSelfHandle", make<HVXProfileGetHandlesMessage>(),
       {{"handles", Value(Value::Array{Value(ValueDictionary{{"uri", Value("mailto:a@example.com")},
                                                             {"status", Value(5051)}})})},
        {"self-handle", Value(ValueDictionary{{"uri", Value("mailto:a@example.com")}})},
        {"alert", Value(kAlert)}},
       expect<HVXProfileGetHandlesMessage>([](const auto& m) {
         ASSERT_TRUE(m.responseHandles());
         EXPECT_EQ(m.responseHandles()->size(), 1u);
         // Here the whole dictionary is kept, whereas the sign-in message keeps only the "uri"
         // from the same key.
         EXPECT_EQ(m.selfHandle(), (ValueDictionary{{"uri", Value("mailto:a@example.com")}}));
         EXPECT_EQ(m.responseAlertInfo(), kAlert) << "the signed-request base reads the alert";
       }),
       nullptr},
      {"HandlesAsDictionary", make<HVXProfileGetHandlesMessage>(),
       {{"handles", Value(ValueDictionary{})}, {"self-handle", Value(Value::Array{})}},
       expect<HVXProfileGetHandlesMessage>([](const auto& m) {
         // Both keys have the wrong kind and both properties must stay unset. The row can name one
         // warning, so only the one for "handles" is looked for.
         EXPECT_FALSE(m.responseHandles());
         EXPECT_FALSE(m.selfHandle());
       }),
       "Ignoring dictionary under \"handles\""},
  };
}

class ResponseTest : public ::testing::TestWithParam<ResponseCase> {
 protected:
  // New for each row, so a warning logged by one row cannot satisfy or spoil another.
  hvx::test::MessageEnvironment environment_;
};

TEST_P(ResponseTest, ReadsTheResponse) {
  const ResponseCase& row = GetParam();
  std::shared_ptr<HVXBaseMessage> message = row.make();
  // The response has to be handled before the check runs, as this call is what fills the
  // properties.
  message->handleResponseDictionary(row.response);
  // A failed ASSERT inside the check leaves only the check, so the warning is still examined
  // afterwards.
  row.check(*message);
  if (row.warning) {
    EXPECT_TRUE(environment_.logged(row.warning)) << row.warning;
  } else {
    // Searches for the common start of the wrong-kind warnings, so a warning for any key fails a
    // row that expects none.
    EXPECT_FALSE(environment_.logged("Ignoring ")) << "no wrong-kind warning expected";
  }
}

// Each row name must be unique and contain no spaces or punctuation, as it forms the last part of
// the test name, by which a single row can be run.
INSTANTIATE_TEST_SUITE_P(EveryClass, ResponseTest, ::testing::ValuesIn(responseCases()),
                         [](const ::testing::TestParamInfo<ResponseCase>& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
