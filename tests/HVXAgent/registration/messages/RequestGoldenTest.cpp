// Golden requests: for each class, the bag key, body, headers of both forms, required keys and
// delivery wishes of a message filled as its sender fills it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// These four bytes turn up in two forms in the rows: raw under "push-token" in the handle
// validation body, and as the base64 text AQIDBA== in the x-push-token header. Changing them means
// changing that text too.
const Data kPushToken = {0x01, 0x02, 0x03, 0x04};
// Base64 of 30 82 01 is MIIB, the text expected in the x-push-cert header of the credential check.
const Data kPushCertificate = {0x30, 0x82, 0x01};
const char* const kAuthID = "t:ABCDEF";
const char* const kProfileID = "P:1234";
// Hex digits, so that both header forms can be checked: HTTP carries this text as it stands, while
// the push form carries the three bytes 0a 0b 0c it spells.
const char* const kAuthToken = "0A0B0C";

const HVXHTTPHeaders kProfileHeaders = {
    {"x-vc-profile-id", kProfileID}, {"x-vc-auth-token", kAuthToken}, {"x-ks-client-id", kAuthID},
    {"x-protocol-version", "2"}};
// The same four facts as the HTTP headers, but under shorter names for three of them and with
// typed values: the token is data and the version is the integer 2, not the text "2".
const ValueDictionary kProfilePushHeaders = {
    {"vp", Value(kProfileID)}, {"va", Value(Data{0x0a, 0x0b, 0x0c})}, {"x-ks-client-id", Value(kAuthID)},
    {"xp", Value(2)}};

// Sets everything the profile headers are made from, plus the push token. The token is set even
// for classes that do not send it, so a row whose body and headers lack it also checks that the
// class leaves it out.
template <class T>
std::shared_ptr<T> profileMessage() {
  auto message = std::make_shared<T>();
  message->setKsAuthID(kAuthID);
  message->setPushToken(kPushToken);
  message->setProfileID(kProfileID);
  message->setAuthToken(hvx::SensitiveString(kAuthToken));
  return message;
}

// Counterpart of profileMessage for requests without a profile ID or auth token. All three values
// are set on each message, and the rows show which of them reach the headers: GetHandles sends the
// auth ID, ValidateCredentials the certificate, and Registration none of them.
template <class T>
std::shared_ptr<T> signedMessage() {
  auto message = std::make_shared<T>();
  message->setKsAuthID(kAuthID);
  message->setPushToken(kPushToken);
  message->setPushCertificate(kPushCertificate);
  return message;
}

// One row of the table. It is filled by position, so the order of the fields is part of every row;
// the four flags after the timeout are all bool, and swapping two of them still compiles.
struct Golden {
  const char* name;
  // A factory instead of a finished message, so that the message is built inside the running test,
  // after the fixture has set up its environment.
  std::function<std::shared_ptr<HVXBaseMessage>()> make;
  std::optional<std::string> bagKey;
  ValueDictionary body;
  HVXHTTPHeaders headers;
  // An absent value means the class returns no push headers at all, which the test tells apart
  // from an empty dictionary.
  std::optional<ValueDictionary> pushHeaders;
  std::vector<std::string> requiredKeys;
  // Picks five expectations in the test: binary push, command, response command, topic and whether
  // a response is wanted. It is independent of the profile headers: Authenticate and
  // GetDependentRegistrations set it without sending a profile ID.
  bool profileLike;  // bag key, headers, compressed body and binary push 96/97, topic, response
  double timeout;
  // Also fixes the expected retry count: 2 when set, 0 when not.
  bool extraTimeoutRetry;
  bool signature;
  // In these rows a body signature comes only together with a plain signature; Registration and
  // the other signed requests have the plain one alone.
  bool bodySignature;
  bool payloadLoggable;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Golden.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.name; }

std::vector<Golden> goldens() {
  std::vector<Golden> rows;
  rows.push_back({"ProfileAuthentication",
                  [] {
                    // Sign-in is what yields the profile ID and auth token, so neither is set here
                    // and both header forms shrink to the client ID and the version. The password
                    // appears in the body as plain text, which is why this is the one row whose
                    // payload must not be logged.
                    auto m = std::make_shared<HVXProfileAuthenticationMessage>();
                    m->setKsAuthID(kAuthID);
                    m->setPushToken(kPushToken);
                    m->setUsername("someone@example.com");
                    m->setPassword(hvx::SensitiveString("hunter22"));
                    return m;
                  },
                  "vc-profile-authenticate",
                  {{"username", Value("someone@example.com")}, {"password", Value("hunter22")}},
                  {{"x-ks-client-id", kAuthID}, {"x-protocol-version", "2"}},
                  ValueDictionary{{"x-ks-client-id", Value(kAuthID)}, {"xp", Value(2)}},
                  {"username", "password"},
                  true, 60, false, false, false, false});
  rows.push_back({"ProfileGetDefaultInvitationContext",
                  [] { return profileMessage<HVXProfileGetDefaultInvitationContext>(); },
                  "vc-profile-get-default-invitation-context",
                  {},
                  kProfileHeaders,
                  kProfilePushHeaders,
                  {},
                  true, 60, false, false, false, true});
  rows.push_back({"ProfileValidateInvitationContext",
                  [] {
                    // Both setters feed required body keys. This row also has the longer timeout
                    // of 120 and the extra retry, so the test expects maxTimeoutRetries() to be 2.
                    auto m = profileMessage<HVXProfileValidateInvitationContext>();
                    m->setRegionID("R:CH");
                    m->setBasePhoneNumber("+41441234567");
                    return m;
                  },
                  "vc-profile-validate-invitation-context",
                  {{"base-phone-number", Value("+41441234567")}, {"region-id", Value("R:CH")}},
                  kProfileHeaders,
                  kProfilePushHeaders,
                  {"base-phone-number", "region-id"},
                  true, 120, true, false, false, true});
  rows.push_back({"ProfileValidateHandle",
                  [] {
                    // Only the URI and device name are set here; the third required key, the push
                    // token, comes from profileMessage and travels in the body, not in a header.
                    auto m = profileMessage<HVXProfileValidateHandleMessage>();
                    m->setURI("mailto:someone@example.com");
                    m->setDeviceName("Kitchen");
                    return m;
                  },
                  "vc-profile-validate-handle",
                  {{"uri", Value("mailto:someone@example.com")},
                   {"push-token", Value(kPushToken)},
                   {"device-name", Value("Kitchen")}},
                  kProfileHeaders,
                  kProfilePushHeaders,
                  {"uri", "push-token", "device-name"},
                  true, 60, false, false, false, true});
  // Link and unlink are signed and add the push token to the HTTP headers. The push headers stay
  // the plain profile ones, so the token is expected in the HTTP form only.
  HVXHTTPHeaders signedProfileHeaders = kProfileHeaders;
  signedProfileHeaders["x-push-token"] = "AQIDBA==";
  rows.push_back({"ProfileLinkHandle",
                  [] {
                    auto m = profileMessage<HVXProfileLinkHandleMessage>();
                    m->setURI("mailto:someone@example.com");
                    m->setAuthenticationData(ValueDictionary{{"vetting-token", Value("v-1")}});
                    return m;
                  },
                  "vc-profile-link-handle",
                  {{"uri", Value("mailto:someone@example.com")},
                   {"authentication-data", Value(ValueDictionary{{"vetting-token", Value("v-1")}})}},
                  signedProfileHeaders,
                  kProfilePushHeaders,
                  {"uri", "authentication-data"},
                  true, 60, false, true, true, true});
  rows.push_back({"ProfileUnlinkHandle",
                  [] {
                    auto m = profileMessage<HVXProfileUnlinkHandleMessage>();
                    m->setURI("tel:+41441234567");
                    return m;
                  },
                  "vc-profile-unlink-handle",
                  {{"uri", Value("tel:+41441234567")}},
                  signedProfileHeaders,
                  kProfilePushHeaders,
                  {"uri"},
                  true, 60, false, true, true, true});
  rows.push_back({"Authenticate",
                  [] {
                    // The realm is expected in neither body nor headers; "ks-id" shows up only as
                    // the end of the bag key. The user ID and the authentication info go into the
                    // body under other names, realm-user-id and authentication-data.
                    auto m = std::make_shared<HVXAuthenticateMessage>();
                    m->setRealm("ks-id");
                    m->setCsr(Data{0x30, 0x01});
                    m->setUserID("1234");
                    m->setAuthenticationInfo(ValueDictionary{{"auth-token", Value("0A0B")}});
                    m->setProtocolVersion("1");
                    m->setKsAuthID(kAuthID);
                    return m;
                  },
                  "id-authenticate-ks-id",
                  {{"csr", Value(Data{0x30, 0x01})},
                   {"realm-user-id", Value("1234")},
                   {"authentication-data", Value(ValueDictionary{{"auth-token", Value("0A0B")}})}},
                  {{"x-protocol-version", "1"}, {"x-ks-client-id", kAuthID}},
                  std::nullopt,
                  {"csr", "realm-user-id", "authentication-data"},
                  true, HVXBaseMessage::kDefaultTimeout, false, false, false, true});
  rows.push_back({"Registration",
                  [] {
                    // The body has seven entries but only four are required: language, device name
                    // and private device data may be absent. Nothing in this row sets the
                    // language, so the expected de-CH does not come from the message's setters.
                    auto m = signedMessage<HVXRegistrationMessage>();
                    m->setServices(Value::Array{Value(ValueDictionary{{"service", Value("com.vexlo.torvik")}})});
                    m->setHardwareVersion("HW1,2");
                    m->setOsVersion("12.0");
                    m->setSoftwareVersion("A100");
                    m->setDeviceName("Kitchen");
                    m->setProtocolVersion("1");
                    m->setPrivateDeviceData(ValueDictionary{{"d", Value("x")}});
                    return m;
                  },
                  "id-register",
                  {{"hardware-version", Value("HW1,2")},
                   {"os-version", Value("12.0")},
                   {"private-device-data", Value(ValueDictionary{{"d", Value("x")}})},
                   {"software-version", Value("A100")},
                   {"language", Value("de-CH")},
                   {"services", Value(Value::Array{Value(ValueDictionary{{"service", Value("com.vexlo.torvik")}})})},
                   {"device-name", Value("Kitchen")}},
                  {{"x-protocol-version", "1"}},
                  std::nullopt,
                  {"services", "hardware-version", "os-version", "software-version"},
                  false, HVXBaseMessage::kDefaultTimeout, false, true, false, true});
  rows.push_back({"ValidateCredentials",
                  [] {
                    // Three separate setters end up in one nested dictionary under
                    // "authentication-data". The row sets no protocol version, yet the header must
                    // say "1". No key is required, so hasRequiredKeys passes whatever the body
                    // holds.
                    auto m = signedMessage<HVXValidateCredentialsMessage>();
                    m->setAuthenticationDataUserID("P:+41441234567");
                    m->setAuthenticationDataSig(Data{0xde, 0xad});
                    m->setAuthenticationDataAuthToken(hvx::SensitiveString("0A0B"));
                    return m;
                  },
                  "id-validate-credentials",
                  {{"authentication-data", Value(ValueDictionary{{"user-id", Value("P:+41441234567")},
                                                                 {"sig", Value(Data{0xde, 0xad})},
                                                                 {"auth-token", Value("0A0B")}})}},
                  {{"x-protocol-version", "1"}, {"x-push-cert", "MIIB"}},
                  std::nullopt,
                  {},
                  false, HVXBaseMessage::kDefaultTimeout, false, true, false, true});
  rows.push_back({"GetDependentRegistrations",
                  [] {
                    // A signed request that is still sent like the profile ones, with binary push
                    // and a response, so the signature flag and profileLike have to be checked
                    // separately.
                    auto m = signedMessage<HVXGetDependentRegistrationMessage>();
                    m->setService("com.vexlo.torvik");
                    return m;
                  },
                  "id-get-dependent-registrations",
                  {{"service", Value("com.vexlo.torvik")}},
                  {{"x-protocol-version", "1"}},
                  std::nullopt,
                  {},
                  true, HVXBaseMessage::kDefaultTimeout, true, true, false, true});
  // The body is empty and nothing is required; what identifies the sender is the client ID header.
  // It has the longest timeout of the table, 240, and the extra retry, but no binary push.
  rows.push_back({"ProfileGetHandles",
                  [] { return signedMessage<HVXProfileGetHandlesMessage>(); },
                  "id-get-handles",
                  {},
                  {{"x-ks-client-id", kAuthID}, {"x-protocol-version", "1"}},
                  std::nullopt,
                  {},
                  false, 240, true, true, false, true});
  return rows;
}

class RequestGoldenTest : public ::testing::TestWithParam<Golden> {
 protected:
  // GoogleTest builds a new fixture for each row, so the log searched below holds only what this
  // row's message wrote.
  hvx::test::MessageEnvironment environment_;
};

TEST_P(RequestGoldenTest, BuildsTheExpectedRequest) {
  const Golden& golden = GetParam();
  std::shared_ptr<HVXBaseMessage> message = golden.make();

  EXPECT_EQ(message->bagKey(), golden.bagKey);
  // Compares whole dictionaries, so an extra entry fails as much as a missing one. The result is
  // dereferenced at once: a class with nothing to send must still return an empty dictionary.
  EXPECT_EQ(Value(*message->messageBody()), Value(golden.body));
  EXPECT_EQ(message->additionalMessageHeaders(), golden.headers);
  const std::optional<ValueDictionary> push = message->additionalMessageHeadersForOutgoingPush();
  // Has to be an ASSERT: if only the message had push headers, the comparison below would
  // dereference an empty optional in the row.
  ASSERT_EQ(push.has_value(), golden.pushHeaders.has_value());
  if (push) {
    EXPECT_EQ(Value(*push), Value(*golden.pushHeaders));
  }
  EXPECT_EQ(message->requiredKeys(), golden.requiredKeys);
  std::vector<std::string> missing;
  EXPECT_TRUE(message->hasRequiredKeys(&missing)) << testing::PrintToString(missing);
  // Comes after the body, headers and key check have run, so a warning from any of those calls is
  // caught.
  EXPECT_FALSE(environment_.logged("Warning, missing")) << "a filled message misses nothing";

  EXPECT_TRUE(message->wantsBagKey());
  EXPECT_TRUE(message->wantsHTTPHeaders());
  EXPECT_TRUE(message->wantsCompressedBody());
  EXPECT_EQ(message->wantsBinaryPush(), golden.profileLike);
  // Commands come as a pair: 96 for the request with 97 for its response, or 0 for both when the
  // message does not go over binary push.
  EXPECT_EQ(message->command(), golden.profileLike ? 96 : 0);
  EXPECT_EQ(message->responseCommand(), golden.profileLike ? 97 : 0);
  EXPECT_EQ(message->wantsResponse(), golden.profileLike);
  // The explicit optional gives the two branches of the conditional a common type; a bare string
  // constant and nullopt have none.
  EXPECT_EQ(message->topic(), golden.profileLike ? std::optional<std::string>(hvx::test::kTopic) : std::nullopt);
  EXPECT_EQ(message->timeout(), golden.timeout);
  EXPECT_EQ(message->wantsExtraTimeoutRetry(), golden.extraTimeoutRetry);
  EXPECT_EQ(message->maxTimeoutRetries(), golden.extraTimeoutRetry ? 2 : 0);
  EXPECT_EQ(message->wantsSignature(), golden.signature);
  EXPECT_EQ(message->wantsBodySignature(), golden.bodySignature);
  EXPECT_EQ(message->payloadCanBeLogged(), golden.payloadLoggable);
  EXPECT_EQ(message->nonStandardMessageHeadersForOutgoingPush(), std::nullopt);
}

// The row name becomes the end of the test name, so it must be unique and made of letters, digits
// or underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(EveryClass, RequestGoldenTest, ::testing::ValuesIn(goldens()),
                         [](const ::testing::TestParamInfo<Golden>& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
