// The register request's checks: every signature and certificate, the nonce, and who may drop a
// push token's registrations with a hard deregistration.
#include <httplib.h>

#include "DirectoryFixture.h"
#include "platform/delivery/RequestSignature.h"
#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/runtime/Clock.h"
#include "tests/support/TestCertificates.h"

namespace hvx::test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;
namespace delivery = hvx::delivery;

// Signs and posts register requests by hand. The body's users and the signers are built
// separately, so a test can make them disagree, and a signed request can be altered or posted
// twice.
class DirectoryRegisterTest : public DirectoryTest {
 protected:
  // A request signed here (not through the delivery), so that a test can change what was signed.
  struct SignedRequest {
    hvx::delivery::RequestHeaders headers;
    hvx::Data body;  // gzip, as sent
  };

  static SignedRequest sign(const ValueDictionary& body, const delivery::RequestSigners& signers) {
    // The order matters: encode, compress, then sign, because the signature covers the gzip bytes
    // exactly as they are posted.
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(Value(body));
    SignedRequest request;
    request.body = hvx::gzip::compress(*encoded.bytes).value();
    // Each call makes a new nonce. Posting one SignedRequest twice therefore repeats its nonce,
    // while signing the same body again does not.
    const hvx::Data nonce = delivery::makeRequestNonce(platform::Clock::now()).value();
    delivery::RequestSigningResult signature =
        delivery::signRequest(signers, {"id-register", "", request.body}, nonce);
    EXPECT_TRUE(signature.ok()) << signature.error;
    request.headers = signature.headers;
    return request;
  }

  // Posts the request; the answer's result code (-1 without one).
  int64_t post(const SignedRequest& request) {
    httplib::Client http("127.0.0.1", server().port());
    http.set_read_timeout(10, 0);
    // The body is already compressed, so the header has to say so; the signature headers are added
    // to it.
    httplib::Headers headers{{"Content-Encoding", "gzip"}};
    for (const auto& [name, value] : request.headers) headers.emplace(name, value);
    httplib::Result result = http.Post("/id-register", headers, std::string(request.body.begin(), request.body.end()),
                                       "application/x-vexlo-plist");
    // A failed connection, a status other than 200, an undecodable answer and an answer without a
    // status all become -1, so a result of 0 or more was read from the answer.
    if (!result || result->status != 200) return -1;
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(result->body.data()), result->body.size()));
    return decoded ? decoded.value->get<int64_t>("status").value_or(-1) : -1;
  }

  // Lists users whether or not they sign.
  static ValueDictionary registerBody(const std::vector<const User*>& users) {
    Value::Array entries;
    for (const User* user : users) {
      entries.emplace_back(ValueDictionary{{"user-id", user->userID},
                                           {"uris", Value(Value::Array{Value(ValueDictionary{{"uri", user->uri}})})}});
    }
    return ValueDictionary{
        {"services", Value(Value::Array{Value(ValueDictionary{
                         {"service", kMessaging}, {"capabilities", kCapabilities()}, {"users", Value(std::move(entries))}})})}};
  }

  // The push identity signs in every request built here; users are added in the order given.
  static delivery::RequestSigners signers(const Device& device, const std::vector<const User*>& users) {
    delivery::RequestSigners out;
    out.pushToken = device.token;
    out.push = delivery::RequestSigningKey{device.push->certificate(), device.push->privateKey()};
    for (const User* user : users) out.users.push_back({user->userID, {user->certificate, user->keys.privateKey()}});
    return out;
  }

  // The server lists push tokens as hexadecimal text, so the raw token is converted before
  // comparing.
  bool registered(const Device& device) {
    for (const Value& registration : server().registrations()) {
      if (registration.get<std::string>("push-token") == hvx::crypto::hexString(device.token)) return true;
    }
    return false;
  }
};

TEST_F(DirectoryRegisterTest, ARequestSignedByThePushIdentityAndTwoUsersVerifiesAndNothingElseDoes) {
  const Device device;
  const User first = accountUser("first@example.com", device);
  const User second = accountUser("second@example.com", device);
  // Signed first but posted last, after the refused variants.
  const SignedRequest genuine = sign(registerBody({&first, &second}), signers(device, {&first, &second}));

  SignedRequest changed = genuine;
  // A flipped bit in compressed data can break the gzip member or just the signature, so the test
  // rules out success without naming a code.
  changed.body[changed.body.size() / 2] ^= 0x01;
  EXPECT_NE(post(changed), 0) << "one changed body byte";

  // Keeps the key pair and replaces the certificate with a self-signed one for the same key. The
  // signature matches the certificate, so the issuer is what is wrong.
  User foreign = first;
  foreign.certificate = hvx::test::selfSignedCertificate(first.keys.privateKey(), "first");
  EXPECT_EQ(post(sign(registerBody({&foreign, &second}), signers(device, {&foreign, &second}))), 5033)
      << "a certificate this server did not issue";
  // Keeps the first user's ID and URI but takes the second's certificate and keys. The server
  // issued that certificate and the signature fits it, yet it belongs to someone else.
  User swapped = first;
  swapped.certificate = second.certificate;
  swapped.keys = second.keys;
  EXPECT_EQ(post(sign(registerBody({&swapped}), signers(device, {&swapped}))), 5033)
      << "another user's certificate";
  // The body names two users and the request carries one user signature.
  EXPECT_EQ(post(sign(registerBody({&first, &second}), signers(device, {&first}))), 5033) << "a user that did not sign";
  EXPECT_FALSE(registered(device));

  // The changed copy above carried this same nonce and was refused, so success here also shows
  // that a refused request does not use up its nonce.
  EXPECT_EQ(post(genuine), 0);
  EXPECT_TRUE(registered(device));
  EXPECT_EQ(post(genuine), 5032) << "the same nonce again";

  // The recorded verdict covers the signature alone. It stays valid for the replay, which
  // separates the nonce check from the signature check.
  const Value verdict = *lastRequest().find("signature");
  EXPECT_EQ(verdict.get<bool>("valid"), true) << "a replay verifies but is refused";
}

TEST_F(DirectoryRegisterTest, ThroughTheDeliveryARegistrationReplacesWhatTheTokenHad) {
  const Device device;
  const User first = accountUser("first@example.com", device);
  const User second = accountUser("second@example.com", device);
  ASSERT_EQ(send(registration(device, {&first, &second})).code, 0);
  // Same token, one user fewer: the server replaces the earlier set instead of adding to it, so
  // the first user loses this device.
  ASSERT_EQ(send(registration(device, {&second})).code, 0) << "a deregistration of the first user";
  // Asks as the first user, whose certificate still authenticates it after its registration is
  // gone.
  auto dependents = std::make_shared<HVXGetDependentRegistrationMessage>();
  dependents->setPushToken(device.token);
  dependents->setPushCertificate(device.push->certificate());
  dependents->setPushPrivateKey(device.push->privateKey());
  dependents->addAuthUserIDCertificatePrivateKeyPublicKey(first.userID, first.certificate, first.keys.privateKey(),
                                                          first.keys.publicKey());
  EXPECT_EQ(send(dependents).code, 0);
  // The list must be present and empty; an answer without one fails.
  EXPECT_TRUE(dependents->responseRegistrations() && dependents->responseRegistrations()->empty())
      << "the first user has no device left";
}

TEST_F(DirectoryRegisterTest, AHardDeregistrationDropsTheRegistrationsOnlyForThePushIdentityOrARegisteredUser) {
  // ownPush chooses whose push identity signs, the other two flags add a user signature, and the
  // last two fields are the expected result code and whether the registration is gone.
  struct Row {
    const char* name;
    bool ownPush;
    bool registeredUser;
    bool strangerUser;
    int64_t code;
    bool dropped;
  };
  // Either proof is enough alone: the second row signs with the other device's push identity and
  // succeeds through the user's certificate. The third adds a genuine user who has no registration
  // on this token.
  const Row rows[] = {
      {"the push identity", true, false, false, 0, true},
      {"a registered user's certificate", false, true, false, 0, true},
      {"neither", false, false, true, 5029, false},
      {"another device", false, false, false, 5029, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Device device;
    // All rows share one server, so the row's index keeps the logins apart: owner-0, owner-1 and
    // so on.
    const User user = accountUser(std::string("owner-") + std::to_string(&row - rows) + "@example.com", device);
    ASSERT_EQ(send(registration(device, {&user})).code, 0);
    const Device other;
    const User stranger = accountUser(std::string("stranger-") + std::to_string(&row - rows) + "@example.com", other);

    auto message = registration(row.ownPush ? device : other, {}, /*withServices=*/false);
    // registration() filled in the token of the device whose identity signs. Setting it again
    // makes every row target the same token, even when the other device is asking.
    message->setPushToken(device.token);
    if (row.registeredUser) {
      message->addAuthUserIDCertificatePrivateKeyPublicKey(user.userID, user.certificate, user.keys.privateKey(),
                                                           user.keys.publicKey());
    }
    if (row.strangerUser) {
      message->addAuthUserIDCertificatePrivateKeyPublicKey(stranger.userID, stranger.certificate,
                                                           stranger.keys.privateKey(), stranger.keys.publicKey());
    }
    EXPECT_EQ(send(message).code, row.code);
    // Checked apart from the code, so a refusal that still dropped the registration would fail.
    EXPECT_EQ(!registered(device), row.dropped);
  }
}

}  // namespace
}  // namespace hvx::test
