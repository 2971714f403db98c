// Every directory request of the registration sent through the libcurl delivery to a loopback
// responder, and its signature checked as the directory server checks it: the push identity
// (Ed25519), the authenticated users (RSA registration keys) and the ID-certificate form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"
#include "platform/crypto/RegistrationKeyPair.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/delivery/RequestSignature.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TestCertificates.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::delivery::RequestSignatureCheck;
using hvx::test::LoopbackResponder;

// The lookups and reports sign with the sender's ID certificate; their classes come later, so
// a request of that shape stands in for them here.
class SelfSignedLookup : public PXHVXMessage {
 public:
  // Copying through the concrete class keeps the dynamic type, so a copy still answers with this
  // class's bag key, body and query string.
  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<SelfSignedLookup>(*this); }
  std::optional<std::string> bagKey() const override { return "id-query"; }
  std::optional<ValueDictionary> messageBody() const override {
    return ValueDictionary{{"uris", Value(Value::Array{Value("mailto:friend@example.com")})}};
  }
  // With a query string present, the test also reaches its branch that flips a query-string byte,
  // which is skipped when the string is empty.
  std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const override {
    return HVXQueryStringParameters{{"weight", "light"}};
  }
};

// The key pairs have to stay declared above the certificates: members are initialised in
// declaration order, and each certificate is signed with the private key of the pair it belongs
// to.
struct Credentials {
  std::shared_ptr<const hvx::FakePushIdentity> push = hvx::FakePushIdentity::generate();
  hvx::crypto::RegistrationKeyPair first = hvx::crypto::RegistrationKeyPair::generate().value();
  hvx::crypto::RegistrationKeyPair second = hvx::crypto::RegistrationKeyPair::generate().value();
  Data firstCertificate = hvx::test::selfSignedCertificate(first.privateKey(), "D:1001");
  Data secondCertificate = hvx::test::selfSignedCertificate(second.privateKey(), "P:+41441234567");
};

// Bit flags, so that one row can expect several signers. kPush | kTwoUsers is 3; masking 3 with
// kPush or kTwoUsers gives a non-zero value, and masking it with kSelf gives 0. kNone has no bit
// and is compared for equality instead.
enum Signers : unsigned { kNone = 0, kPush = 1, kTwoUsers = 2, kSelf = 4 };

// One message class and the signers its request should carry. The message is built by a function
// because gtest generates the rows at registration, before SetUpTestSuite has created the
// credentials. It also gives each test a fresh message.
struct Row {
  const char* name;
  std::function<std::shared_ptr<HVXBaseMessage>(const Credentials&)> make;
  unsigned signers;
};

// gtest finds this by argument-dependent lookup and prints the row's name in failures; without it
// a Row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

template <class T>
std::shared_ptr<T> profileMessage(const Credentials& credentials, bool withPushIdentity) {
  auto m = std::make_shared<T>();
  m->setKsAuthID("t:ABCDEF");
  m->setPushToken(Data{1, 2, 3, 4});
  m->setProfileID("P:1234");
  m->setAuthToken(hvx::SensitiveString("0A0B0C"));
  // Certificate and key are set together or not at all. Rows that pass true expect kPush, rows
  // that pass false expect an unsigned request although the push token is set in both cases.
  if (withPushIdentity) {
    m->setPushCertificate(credentials.push->certificate());
    m->setPushPrivateKey(credentials.push->privateKey());
  }
  return m;
}

// Filled as the registration center fills it: the push identity and both users.
template <class T>
std::shared_ptr<T> signedMessage(const Credentials& credentials) {
  auto m = std::make_shared<T>();
  m->setKsAuthID("t:ABCDEF");
  m->setPushToken(Data{1, 2, 3, 4});
  m->setPushCertificate(credentials.push->certificate());
  m->setPushPrivateKey(credentials.push->privateKey());
  // The order of the two calls matters: the test expects D:1001 as the first user of the verdict
  // and the phone number as the second. Certificate, private key and public key of a call must
  // come from the same pair.
  m->addAuthUserIDCertificatePrivateKeyPublicKey("D:1001", credentials.firstCertificate,
                                                 credentials.first.privateKey(), credentials.first.publicKey());
  m->addAuthUserIDCertificatePrivateKeyPublicKey("P:+41441234567", credentials.secondCertificate,
                                                 credentials.second.privateKey(), credentials.second.publicKey());
  return m;
}

// The names become the suffixes of the test names, so they must be unique and made of characters
// gtest accepts there, which rules out spaces and dashes.
std::vector<Row> rows() {
  return {
      {"ProfileAuthentication",
       [](const Credentials& c) {
         auto m = profileMessage<HVXProfileAuthenticationMessage>(c, false);
         m->setUsername("someone@example.com");
         m->setPassword(hvx::SensitiveString("hunter22"));
         return m;
       },
       kNone},
      {"ProfileGetDefaultInvitationContext",
       [](const Credentials& c) { return profileMessage<HVXProfileGetDefaultInvitationContext>(c, false); }, kNone},
      {"ProfileValidateInvitationContext",
       [](const Credentials& c) {
         auto m = profileMessage<HVXProfileValidateInvitationContext>(c, false);
         m->setRegionID("R:CH");
         m->setBasePhoneNumber("+41441234567");
         return m;
       },
       kNone},
      {"ProfileValidateHandle",
       [](const Credentials& c) {
         auto m = profileMessage<HVXProfileValidateHandleMessage>(c, false);
         m->setURI("mailto:someone@example.com");
         m->setDeviceName("Kitchen");
         return m;
       },
       kNone},
      {"ProfileLinkHandle",
       [](const Credentials& c) {
         auto m = profileMessage<HVXProfileLinkHandleMessage>(c, true);
         m->setURI("mailto:someone@example.com");
         m->setAuthenticationData(ValueDictionary{{"vetting-token", Value("v-1")}});
         return m;
       },
       kPush},
      {"ProfileUnlinkHandle",
       [](const Credentials& c) {
         auto m = profileMessage<HVXProfileUnlinkHandleMessage>(c, true);
         m->setURI("tel:+41441234567");
         return m;
       },
       kPush},
      {"Authenticate",
       [](const Credentials&) {
         // Built without either helper: no push token, certificate or user key is set, and the row
         // expects no signature.
         auto m = std::make_shared<HVXAuthenticateMessage>();
         m->setRealm("ks-id");
         m->setCsr(Data{0x30, 0x01});
         m->setUserID("1234");
         m->setAuthenticationInfo(ValueDictionary{{"auth-token", Value("0A0B")}});
         m->setProtocolVersion("1");
         return m;
       },
       kNone},
      {"Registration",
       [](const Credentials& c) {
         auto m = signedMessage<HVXRegistrationMessage>(c);
         m->setServices(Value::Array{Value(ValueDictionary{{"service", Value("com.vexlo.torvik")}})});
         m->setHardwareVersion("HW1,2");
         m->setOsVersion("12.0");
         m->setSoftwareVersion("A100");
         m->setProtocolVersion("1");
         return m;
       },
       kPush | kTwoUsers},
      {"ValidateCredentials",
       [](const Credentials& c) {
         auto m = signedMessage<HVXValidateCredentialsMessage>(c);
         m->setAuthenticationDataUserID("P:+41441234567");
         m->setAuthenticationDataSig(Data{0xde, 0xad});
         return m;
       },
       kPush | kTwoUsers},
      {"GetDependentRegistrations",
       [](const Credentials& c) {
         auto m = signedMessage<HVXGetDependentRegistrationMessage>(c);
         m->setService("com.vexlo.torvik");
         return m;
       },
       kPush | kTwoUsers},
      {"ProfileGetHandles", [](const Credentials& c) { return signedMessage<HVXProfileGetHandlesMessage>(c); },
       kPush | kTwoUsers},
      {"IDCertificateForm",
       [](const Credentials& c) {
         // The certificate was made from this same private key, so the two belong together. A push
         // token is set but no push certificate, so the verdict should name the self signer and no
         // push signer. The self URI is the name the test looks for there.
         auto m = std::make_shared<SelfSignedLookup>();
         m->setPushToken(Data{1, 2, 3, 4});
         m->setSelfURI("mailto:someone@example.com");
         m->setIDCertificate(c.firstCertificate);
         m->setIdentityPrivateKey(c.first.privateKey());
         return m;
       },
       kSelf},
  };
}

class SignedDeliveryTest : public ::testing::TestWithParam<Row> {
 protected:
  // Key generation happens once for the suite; the tests only read the credentials, so the rows
  // can share them.
  static void SetUpTestSuite() { credentials_ = new Credentials(); }
  static void TearDownTestSuite() {
    delete credentials_;
    credentials_ = nullptr;
  }

  // The delivery goes first, and then the engine runs whatever work is ready, while the responder
  // and the environment are still alive.
  void TearDown() override {
    delivery_.reset();
    engine_.runReady();
  }

  // Sends the message and gives what the responder received.
  LoopbackResponder::Request deliver(const std::shared_ptr<HVXBaseMessage>& message) {
    // The block takes any arguments because only the number of calls counts. Waiting for exactly
    // one call means the request has been answered or has failed before the responder's list is
    // read.
    int calls = 0;
    message->setCompletionBlock([&](auto&&...) { ++calls; });
    delivery_->sendMessage(message);
    EXPECT_TRUE(engine_.runUntil([&] { return calls == 1; }, 10));
    std::vector<LoopbackResponder::Request> requests = responder_.requests();
    // An EXPECT rather than an ASSERT, since ASSERT needs a function returning void. The test
    // therefore goes on after a failure, and the next line must not call back() on an empty list.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? LoopbackResponder::Request{} : requests.back();
  }

  // Checks the received headers against the bag key, query string and body given here, so a test
  // can change any one of them and ask again. The span points into request.body without copying
  // it, so the request must outlive the call.
  static RequestSignatureCheck check(const LoopbackResponder::Request& request, const std::string& bagKey) {
    return hvx::delivery::checkRequestSignature(
        request.headers,
        {bagKey, request.queryString,
         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.body.data()), request.body.size())});
  }

  static Credentials* credentials_;
  hvx::test::MessageEnvironment environment_;
  platform::TestEngine engine_;
  LoopbackResponder responder_;
  // The first callback turns a bag key into a URL of the responder, which is how each request ends
  // up on loopback. Being declared last, the delivery is created after the engine and the
  // responder exist.
  std::shared_ptr<hvx::delivery::CurlMessageDelivery> delivery_ = hvx::delivery::CurlMessageDelivery::create(
      {[this](const std::string& key) -> std::optional<std::string> { return responder_.url(key); },
       [] { return false; },
       {}});
};

Credentials* SignedDeliveryTest::credentials_ = nullptr;

TEST_P(SignedDeliveryTest, TheCheckAcceptsWhatWasSignedAndNothingChanged) {
  const Row& row = GetParam();
  std::shared_ptr<HVXBaseMessage> message = row.make(*credentials_);
  // Every row's message must have a bag key, as the optional is dereferenced unchecked. The same
  // key is later given to the check.
  const std::string bagKey = *message->bagKey();
  const LoopbackResponder::Request request = deliver(message);
  EXPECT_EQ(request.path, bagKey);
  RequestSignatureCheck verdict = check(request, bagKey);
  // An unsigned request must fail the check, and the tampering steps below would prove nothing for
  // it, so the test ends here.
  if (row.signers == kNone) {
    EXPECT_FALSE(message->wantsSignature());
    EXPECT_FALSE(verdict.valid);
    EXPECT_FALSE(request.headers.count("x-nonce")) << "an unsigned request carries no signature headers";
    return;
  }
  // Stops the test on a refused signature, since the fields read below only mean something in a
  // valid verdict.
  ASSERT_TRUE(verdict.valid) << verdict.reason;
  // Both sides become bool before comparing. For Registration, 3 & 1 is 1 and a push signer must
  // be present; for IDCertificateForm, 4 & 1 is 0 and it must be absent.
  EXPECT_EQ(static_cast<bool>(verdict.push), static_cast<bool>(row.signers & kPush));
  if (verdict.push) {
    EXPECT_EQ(verdict.push->certificate, credentials_->push->certificate());
    EXPECT_EQ(verdict.pushToken, (Data{1, 2, 3, 4}));
  }
  if (row.signers & kTwoUsers) {
    ASSERT_EQ(verdict.users.size(), 2u);
    EXPECT_EQ(verdict.users[0].name, "D:1001");
    EXPECT_EQ(verdict.users[0].certificate, credentials_->firstCertificate);
    EXPECT_EQ(verdict.users[1].name, "P:+41441234567");
  } else {
    EXPECT_TRUE(verdict.users.empty());
  }
  EXPECT_EQ(static_cast<bool>(verdict.self), static_cast<bool>(row.signers & kSelf));
  if (verdict.self) {
    EXPECT_EQ(verdict.self->name, "mailto:someone@example.com");
  }

  // Each tampering starts from an unchanged copy, so a refusal can be put down to that one change.
  // XOR with a non-zero value always alters the byte; a body of 9 bytes has its index 4 changed.
  LoopbackResponder::Request changed = request;
  changed.body[changed.body.size() / 2] ^= 0x01;
  EXPECT_FALSE(check(changed, bagKey).valid) << "one changed body byte";
  changed = request;
  // Appending works for an empty query string too, which becomes "x", so every signed row covers
  // this case.
  changed.queryString += "x";
  EXPECT_FALSE(check(changed, bagKey).valid) << "one more query-string byte";
  if (!request.queryString.empty()) {
    changed = request;
    // Flips the case bit of a letter: a leading 'w' (0x77) would become 'W' (0x57).
    changed.queryString[0] ^= 0x20;
    EXPECT_FALSE(check(changed, bagKey).valid) << "one changed query-string byte";
  }
  // Headers, body and query string are untouched here, so the refusal shows that the signature
  // covers the bag key as well.
  EXPECT_FALSE(check(request, bagKey + "-other").valid) << "another bag key";
}

INSTANTIATE_TEST_SUITE_P(EveryClass, SignedDeliveryTest, ::testing::ValuesIn(rows()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
