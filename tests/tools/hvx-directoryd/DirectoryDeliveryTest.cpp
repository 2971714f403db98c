// Every directory request of the registration sent through the libcurl delivery to a started
// hvx-directoryd: what the server decoded, its signature verdict, and the answer the message
// read back.
#include <httplib.h>

#include "DirectoryFixture.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace hvx::test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Builds a profile request of the given type. With a null device it carries no push identity and
// so goes out unsigned; with a device it is signed by the push key alone. The server's verdict
// reflects this: no users in either case, and push true only with a device.
template <class T>
std::shared_ptr<T> profileMessage(const std::string& profileID, const std::string& token, const DirectoryTest::Device* device) {
  auto m = std::make_shared<T>();
  m->setKsAuthID("t:ABCDEF");
  m->setProfileID(profileID);
  m->setAuthToken(hvx::SensitiveString(token));
  if (device) {
    m->setPushToken(device->token);
    m->setPushCertificate(device->push->certificate());
    m->setPushPrivateKey(device->push->privateKey());
  }
  return m;
}

// Unlike profileMessage, this also adds the user's certificate and keys, so the verdict counts one
// user besides the push identity. The user must already hold a certificate from an authentication.
template <class T>
std::shared_ptr<T> userSigned(const DirectoryTest::Device& device, const DirectoryTest::User& user) {
  auto m = std::make_shared<T>();
  m->setPushToken(device.token);
  m->setPushCertificate(device.push->certificate());
  m->setPushPrivateKey(device.push->privateKey());
  m->addAuthUserIDCertificatePrivateKeyPublicKey(user.userID, user.certificate, user.keys.privateKey(), user.keys.publicKey());
  return m;
}

// The carrier's signature for a number and token, as the telephony simulator asks for it.
std::optional<hvx::Data> carrierSignature(uint16_t port, const std::string& number, const hvx::Data& token) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(5, 0);
  hvx::PlistEncodeResult body =
      hvx::BinaryPlistWriter::encode(Value(ValueDictionary{{"phone-number", number}, {"push-token", token}}));
  httplib::Result result =
      http.Post("/carrier/sms", std::string(body.bytes->begin(), body.bytes->end()), "application/x-vexlo-plist");
  // A failed connection and any status but 200 both come back as no signature, which the caller
  // has to check.
  if (!result || result->status != 200) return std::nullopt;
  // The span only views the response body, so result has to stay alive until decoding is done.
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(result->body.data()), result->body.size()));
  return decoded ? decoded.value->get<hvx::Data>("signature") : std::nullopt;
}

class DirectoryDeliveryTest : public DirectoryTest {
 protected:
  // The server's record of the last request: its key, whether its signature verified, and the
  // users and push identity that signed it.
  void expectRecorded(const std::string& key, bool valid, size_t users, bool push) {
    // Kept in a local because verdict points into it. It describes the latest request only, so
    // this helper must run before anything else is sent.
    const Value request = lastRequest();
    EXPECT_EQ(request.get<std::string>("key"), key);
    const Value* verdict = request.find("signature");
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(verdict) << key;
    EXPECT_EQ(verdict->get<bool>("valid"), valid) << key << ": " << verdict->get<std::string>("reason").value_or("");
    // A verdict without a user list counts as zero users, which is what unsigned and push-only
    // requests expect.
    EXPECT_EQ(verdict->get<Value::Array>("users").value_or(Value::Array()).size(), users) << key;
    EXPECT_EQ(verdict->get<bool>("push").value_or(false), push) << key;
  }
};

// One account is taken from sign-in to registration and lookup. The order matters: sign-in yields
// the token for the profile requests, linking yields the handle to register, authentication yields
// the user's certificate, and registration yields the certificate for the query.
TEST_F(DirectoryDeliveryTest, AnAccountGoesThroughEveryProfileAndRegistrationRequest) {
  const Device device;
  // Added in mixed case but signed in with in lower case, so the server must match the address
  // without regard to case and answer the lower-case handle.
  std::optional<DirectoryServerProcess::Account> account = server().addAccount("Someone@Example.com", "hunter22");
  ASSERT_TRUE(account);

  // Profile ID and token are empty because this request is what obtains them.
  auto signIn = profileMessage<HVXProfileAuthenticationMessage>("", "", nullptr);
  signIn->setUsername("someone@example.com");
  signIn->setPassword(hvx::SensitiveString("hunter22"));
  EXPECT_EQ(send(signIn).code, 0);
  // Valid is false here because nothing signed the request, although the sign-in itself succeeded.
  expectRecorded("vc-profile-authenticate", false, 0, false);
  EXPECT_EQ(lastRequest().find("body")->get<std::string>("password"), "<redacted>") << "the admin shows no password";
  EXPECT_EQ(signIn->responseProfileID(), account->profileID);
  EXPECT_EQ(signIn->responseSelfHandle(), "mailto:someone@example.com");
  ASSERT_TRUE(signIn->responseAuthorizationToken());
  const std::string token = signIn->responseAuthorizationToken()->value();

  // Only the last character of the password differs. A bad password answers 5012, while a bad
  // account token further down answers 5000.
  auto wrongPassword = profileMessage<HVXProfileAuthenticationMessage>("", "", nullptr);
  wrongPassword->setUsername("someone@example.com");
  wrongPassword->setPassword(hvx::SensitiveString("hunter23"));
  EXPECT_EQ(send(wrongPassword).code, 5012);

  auto context = profileMessage<HVXProfileGetDefaultInvitationContext>(account->profileID, token, nullptr);
  EXPECT_EQ(send(context).code, 0);
  EXPECT_TRUE(context->responseValidated());
  EXPECT_TRUE(context->responseRegionID());
  EXPECT_EQ(send(profileMessage<HVXProfileGetDefaultInvitationContext>(account->profileID, "00", nullptr)).code, 5000)
      << "a wrong account token";

  auto validateContext = profileMessage<HVXProfileValidateInvitationContext>(account->profileID, token, nullptr);
  validateContext->setRegionID("R:CH");
  validateContext->setBasePhoneNumber("+41441234567");
  EXPECT_EQ(send(validateContext).code, 0);
  EXPECT_EQ(validateContext->responseRegionID(), "R:CH");

  // From here the profile requests pass the device, so they carry a push signature.
  auto validate = profileMessage<HVXProfileValidateHandleMessage>(account->profileID, token, &device);
  validate->setURI("mailto:other@example.com");
  validate->setDeviceName("Kitchen");
  EXPECT_EQ(send(validate).code, 0);
  // The request succeeds with code 0 while the vetting status says how far the handle has come:
  // 5052 now and after a wrong token, 5051 once the right token is given.
  EXPECT_EQ(validate->responseVettingStatus(), 5052);
  // The token is read from the server process. Exactly one is expected, since one handle was
  // validated, and the link below needs it.
  const Value::Array vetting = server().vettingTokens();
  ASSERT_EQ(vetting.size(), 1u);
  EXPECT_EQ(vetting[0].get<std::string>("uri"), "mailto:other@example.com");

  auto wrongLink = profileMessage<HVXProfileLinkHandleMessage>(account->profileID, token, &device);
  wrongLink->setURI("mailto:other@example.com");
  wrongLink->setAuthenticationData(ValueDictionary{{"vetting-token", "not-it"}});
  // The refusal shows in the vetting status and not in the code, so checking the code alone would
  // miss it.
  EXPECT_EQ(send(wrongLink).code, 0);
  EXPECT_EQ(wrongLink->responseVettingStatus(), 5052) << "a wrong vetting token links nothing";

  auto link = profileMessage<HVXProfileLinkHandleMessage>(account->profileID, token, &device);
  link->setURI("mailto:other@example.com");
  link->setAuthenticationData(ValueDictionary{{"vetting-token", vetting[0].get<std::string>("vetting-token").value()}});
  EXPECT_EQ(send(link).code, 0);
  // Push identity only, with zero users, because the user has no certificate yet.
  expectRecorded("vc-profile-link-handle", true, 0, true);
  EXPECT_EQ(link->responseVettingStatus(), 5051);

  // Assembled by hand to join the account's profile ID with the newly linked handle, so that the
  // registration and query below use that handle and not the self handle.
  User user;
  user.userID = account->profileID;
  user.uri = "mailto:other@example.com";
  auto authenticate = std::make_shared<HVXAuthenticateMessage>();
  authenticate->setRealm("ks-id");
  authenticate->setUserID(user.userID);
  // The request is made with the user's own key pair, so the certificate that comes back belongs
  // to the keys that sign later requests.
  authenticate->setCsr(
      hvx::crypto::certificateRequestForUserID("someone@example.com", user.keys.publicKey(), user.keys.privateKey()).value());
  // The token from sign-in takes the place of the password here.
  authenticate->setAuthenticationInfo(ValueDictionary{{"is-account", true}, {"token", token}, {"push-token", device.token}});
  EXPECT_EQ(send(authenticate).code, 0);
  // The realm becomes part of the recorded key. This request is unsigned as well, since it is the
  // one that fetches the certificate.
  expectRecorded("id-authenticate-ks-id", false, 0, false);
  EXPECT_EQ(authenticate->responseUserID(), account->profileID);
  ASSERT_TRUE(authenticate->responseCertificate());
  // Has to be stored before the registration and the userSigned requests, which read it from the
  // user.
  user.certificate = *authenticate->responseCertificate();

  auto registerDevice = registration(device, {&user});
  EXPECT_EQ(send(registerDevice).code, 0);
  // The first request signed by both the user and the push identity.
  expectRecorded("id-register", true, 1, true);
  const hvx::Data registrationCert = registrationCertificate(*registerDevice);
  EXPECT_FALSE(registrationCert.empty());
  EXPECT_EQ(registerDevice->responseHBI(), 86400);

  auto handles = userSigned<HVXProfileGetHandlesMessage>(device, user);
  EXPECT_EQ(send(handles).code, 0);
  expectRecorded("id-get-handles", true, 1, true);
  ASSERT_TRUE(handles->responseHandles());
  EXPECT_EQ(handles->responseHandles()->size(), 2u) << "the self handle and the linked one";

  auto credentials = userSigned<HVXValidateCredentialsMessage>(device, user);
  credentials->setAuthenticationDataUserID(user.userID);
  credentials->setAuthenticationDataAuthToken(hvx::SensitiveString(token));
  EXPECT_EQ(send(credentials).code, 0);
  // The code covers the request as a whole and the status the credentials inside it, so both are
  // checked.
  EXPECT_EQ(credentials->responseStatus(), 0);

  auto dependents = userSigned<HVXGetDependentRegistrationMessage>(device, user);
  dependents->setService(kMessaging);
  EXPECT_EQ(send(dependents).code, 0);
  expectRecorded("id-get-dependent-registrations", true, 1, true);
  ASSERT_TRUE(dependents->responseRegistrations());
  // The list includes the device that asks, so a single registration gives one entry and not zero.
  ASSERT_EQ(dependents->responseRegistrations()->size(), 1u) << "the caller's own device";
  EXPECT_EQ((*dependents->responseRegistrations())[0].get<hvx::Data>("push-token"), device.token);

  auto query = std::make_shared<IdentityQuery>();
  query->uris = {"mailto:other@example.com"};
  query->setPushToken(device.token);
  query->setSelfURI("mailto:other@example.com");
  // The query is signed with the registration certificate and the user's private key, not with the
  // user's certificate as in userSigned.
  query->setIDCertificate(registrationCert);
  query->setIdentityPrivateKey(user.keys.privateKey());
  Outcome found = send(query);
  EXPECT_EQ(found.code, 0);
  // Copied into a local so that the identities pointer below stays valid. An answer without
  // results becomes an empty value, which fails the assertion instead of crashing.
  const Value results(found.response->find("results") ? *found.response->find("results") : Value());
  const Value* identities = results.find("mailto:other@example.com") ? results.find("mailto:other@example.com")->find("identities") : nullptr;
  ASSERT_TRUE(identities && identities->arrayValue() && identities->arrayValue()->size() == 1);
  EXPECT_EQ((*identities->arrayValue())[0].get<hvx::Data>("push-token"), device.token);

  // Comes last because the registration and the query rely on the linked handle. Like the link
  // request, it is signed by the push identity alone.
  auto unlink = profileMessage<HVXProfileUnlinkHandleMessage>(account->profileID, token, &device);
  unlink->setURI("mailto:other@example.com");
  EXPECT_EQ(send(unlink).code, 0);
  expectRecorded("vc-profile-unlink-handle", true, 0, true);
}

// A "reset" fault cuts the sign-in's connection (-1005) for as many requests as its count says,
// then lapses; the delivery sends the sign-in again 2 s and 8 s later, so one reset is answered
// on the first retry and three end the sign-in with the reset.
TEST_F(DirectoryDeliveryTest, AResetConnectionIsSentAgainUntilTheRetriesRunOut) {
  ASSERT_TRUE(server().addAccount("someone@example.com", "hunter22"));
  for (const int64_t resets : {int64_t{1}, int64_t{3}}) {
    SCOPED_TRACE(resets);
    ASSERT_TRUE(server().setFault({{"key", "vc-profile-authenticate"}, {"reset", true}, {"count", resets}}));
    // A delivery of its own: libcurl sends a request again at once, unasked, when a connection
    // it kept from an earlier answer turns out dead, which would take a reset of the count.
    delivery_ = hvx::delivery::CurlMessageDelivery::create(
        {[this](const std::string& key) -> std::optional<std::string> { return server_->url(key); },
         [] { return false; },
         {}});
    auto signIn = profileMessage<HVXProfileAuthenticationMessage>("", "", nullptr);
    signIn->setUsername("someone@example.com");
    signIn->setPassword(hvx::SensitiveString("hunter22"));
    Outcome outcome;
    signIn->setCompletionBlock([&outcome](const auto&, const std::optional<HVXError>& error, int64_t code,
                                          const std::optional<ValueDictionary>& response) {
      outcome = {true, error, code, response};
    });
    const size_t before = server().requests().size();
    auto log = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(log);
    delivery_->sendMessage(signIn);
    for (int delay : {2, 8}) {
      const std::string retrying = "trying again in " + std::to_string(delay) + " s";
      engine_.runUntil([&] { return outcome.completed || log->containsText(retrying); }, 20);
      if (outcome.completed) break;
      engine_.advance(delay);
    }
    ASSERT_TRUE(engine_.runUntil([&] { return outcome.completed; }, 20));
    const Value::Array requests = server().requests();
    size_t sent = 0;
    size_t reset = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      sent += requests[i].get<std::string>("key") == "vc-profile-authenticate";
      reset += requests[i].get<bool>("reset").value_or(false);
    }
    EXPECT_EQ(reset, static_cast<size_t>(resets));
    if (resets == 1) {
      EXPECT_EQ(sent, 2u);
      EXPECT_EQ(outcome.code, 0);
      EXPECT_TRUE(signIn->responseAuthorizationToken());
    } else {
      EXPECT_EQ(sent, 3u) << "the first and two retries";
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code(), HVXURLLoadingErrorNetworkConnectionLost) << outcome.error->description();
    }
    EXPECT_EQ(Value(server().admin().get("/admin/faults").body).get<Value::Array>("faults"), Value::Array())
        << "the fault lapsed";
  }
}

// A phone number has no password, so a signature from the carrier endpoint over the number and
// push token stands in for the account token, both when authenticating and when validating
// credentials.
TEST_F(DirectoryDeliveryTest, APhoneNumberAuthenticatesWithItsCarrierSignature) {
  const Device device;
  const std::string number = "+41441234567";
  std::optional<hvx::Data> signature = carrierSignature(server().port(), number, device.token);
  ASSERT_TRUE(signature);
  User user;
  // The forged attempt goes first, which also shows that a refusal does not block the genuine one
  // after it.
  for (const bool genuine : {false, true}) {
    auto authenticate = std::make_shared<HVXAuthenticateMessage>();
    authenticate->setRealm("phone-number");
    authenticate->setUserID(number);
    authenticate->setCsr(hvx::crypto::certificateRequestForUserID(number, user.keys.publicKey(), user.keys.privateKey()).value());
    hvx::Data sig = *signature;
    // Flips the lowest bit of the first byte in a copy, so the original signature stays intact for
    // the second round and the checks below.
    if (!genuine) sig[0] ^= 1;
    authenticate->setAuthenticationInfo(ValueDictionary{{"is-account", false}, {"token", sig}, {"push-token", device.token}});
    EXPECT_EQ(send(authenticate).code, genuine ? 0 : 5000);
    if (genuine) {
      EXPECT_EQ(authenticate->responseUserID(), "P:" + number);
      // Only the accepted round yields a certificate, and the registration after the loop depends
      // on it.
      user.certificate = authenticate->responseCertificate().value_or(hvx::Data());
    }
  }
  // The user ID is the number behind "P:", as the server answered it, while the URI to register is
  // the same number behind "tel:".
  user.userID = "P:" + number;
  user.uri = "tel:" + number;
  auto registerDevice = registration(device, {&user});
  EXPECT_EQ(send(registerDevice).code, 0);
  // Checks the number again after registration, with the same carrier signature and no new one
  // requested.
  auto credentials = userSigned<HVXValidateCredentialsMessage>(device, user);
  credentials->setAuthenticationDataUserID(user.userID);
  credentials->setAuthenticationDataSig(*signature);
  EXPECT_EQ(send(credentials).code, 0);
  EXPECT_EQ(credentials->responseOrigin(), -1);
  // The device names the number as a URI.
  auto asURI = userSigned<HVXValidateCredentialsMessage>(device, user);
  // Uses the "tel:" form where the check before used "P:". The server must accept the same
  // signature for both names of the number.
  asURI->setAuthenticationDataUserID(user.uri);
  asURI->setAuthenticationDataSig(*signature);
  EXPECT_EQ(send(asURI).code, 0);
}

}  // namespace
}  // namespace hvx::test
