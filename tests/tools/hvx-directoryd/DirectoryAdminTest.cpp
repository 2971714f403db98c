// The admin interface: fake devices that lookups find, scripted faults as the delivery sees
// them, and extra bag keys.
#include "DirectoryFixture.h"
#include "platform/files/PropertyListFile.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Adds what the lookups here need on top of the shared fixture: a user who is already registered,
// and a ready-made request for that user's other registrations.
class DirectoryAdminTest : public DirectoryTest {
 protected:
  // A registered account user on `device` with its registration certificate.
  struct Registered {
    User user;
    hvx::Data registrationCertificate;
  };
  // The account user comes first because the registration message is built from it. The message is
  // kept after the send, since the registration certificate is read from the answer it holds.
  Registered registeredUser(const Device& device, const std::string& login) {
    Registered out{accountUser(login, device), {}};
    auto message = registration(device, {&out.user});
    EXPECT_EQ(send(message).code, 0);
    out.registrationCertificate = registrationCertificate(*message);
    return out;
  }

  // Builds a new message on each call, because a message stores the answer it received. It carries
  // both the device's push identity and the user's certificate and keys.
  std::shared_ptr<HVXGetDependentRegistrationMessage> dependents(const Device& device, const User& user) {
    auto m = std::make_shared<HVXGetDependentRegistrationMessage>();
    m->setPushToken(device.token);
    m->setPushCertificate(device.push->certificate());
    m->setPushPrivateKey(device.push->privateKey());
    m->addAuthUserIDCertificatePrivateKeyPublicKey(user.userID, user.certificate, user.keys.privateKey(), user.keys.publicKey());
    m->setService(kMessaging);
    return m;
  }
};

// Registers a real device, adds a fake one for the same user and URI, then looks for the fake one
// through the identity query and through the dependent registrations.
TEST_F(DirectoryAdminTest, AFakeDevicesTokenAndClientDataComeBackFromTheLookups) {
  const Device device;
  const Registered me = registeredUser(device, "me@example.com");
  // The token is set as 64 hex digits on the admin side but comes back from the lookups as these
  // 32 raw bytes.
  const hvx::Data fakeToken(32, 0xab);
  const ValueDictionary clientData{{"public-message-identity-key", hvx::Data{9, 8, 7}}, {"supports-things", true}};
  ASSERT_TRUE(server().addDevice({{"push-token", hvx::crypto::hexString(fakeToken)},
                                  {"user-id", me.user.userID},
                                  {"service", kMessaging},
                                  {"uris", Value(Value::Array{Value(me.user.uri)})},
                                  {"client-data", clientData},
                                  {"device-name", "Tablet"}}));

  auto query = std::make_shared<IdentityQuery>();
  query->uris = {me.user.uri};
  query->setPushToken(device.token);
  query->setSelfURI(me.user.uri);
  // The query uses the certificate issued by the registration, not the user's own certificate from
  // authentication.
  query->setIDCertificate(me.registrationCertificate);
  query->setIdentityPrivateKey(me.user.keys.privateKey());
  Outcome found = send(query);
  ASSERT_EQ(found.code, 0);
  const Value* identities = Value(*found.response).find("results")->find(me.user.uri)->find("identities");
  ASSERT_TRUE(identities && identities->arrayValue());
  // The checks in the loop run only for a matching entry, so without this flag a missing fake
  // device would pass unnoticed.
  bool sawFake = false;
  for (const Value& identity : *identities->arrayValue()) {
    // The user's real device can be listed under the same URI too, so the fake one is picked by
    // its token and not by position.
    if (identity.get<hvx::Data>("push-token") != fakeToken) continue;
    sawFake = true;
    EXPECT_EQ(identity.get<ValueDictionary>("client-data"), clientData);
    EXPECT_EQ(identity.get<hvx::Data>("session-token").value_or(hvx::Data()).size(), 32u);
    // The session token lasts 2592000 seconds (30 days) and is due for refresh at half of that,
    // 1296000.
    EXPECT_EQ(identity.get<int64_t>("session-token-expires-seconds"), 30 * 86400);
    EXPECT_EQ(identity.get<int64_t>("session-token-refresh-seconds"), 15 * 86400);
  }
  EXPECT_TRUE(sawFake);

  auto others = dependents(device, me.user);
  Outcome listed = send(others);
  ASSERT_EQ(listed.code, 0);
  EXPECT_EQ(Value(*listed.response).get<int64_t>("ttl"), 30 * 86400);
  ASSERT_EQ(others->responseRegistrations()->size(), 2u) << "this device and the fake one";

  // The copy keeps the certificate, key and queried URIs of the accepted query. Only the self URI
  // changes, which ties the refusal to it.
  IdentityQuery stranger = *query;
  auto foreign = std::make_shared<IdentityQuery>(stranger);
  foreign->setSelfURI("mailto:someone-else@example.com");
  EXPECT_EQ(send(foreign).code, 5029) << "a self URI its certificate's user does not own";
}

// Sends the same kind of request again and again, each time under another fault. Some faults are
// matched by user ID and others by the hex form of the push token, and the device and user stay
// the same throughout.
TEST_F(DirectoryAdminTest, EachScriptedFaultReachesTheDeliveryAsScripted) {
  const Device device;
  const User user = accountUser("me@example.com", device);
  const std::string tokenHex = hvx::crypto::hexString(device.token);
  const ValueDictionary alert{{"title", "Account locked"},
                              {"message", "Sign in again."},
                              {"button", "OK"},
                              {"action", ValueDictionary{{"button", "Settings"}, {"url", "prefs:root=ACCOUNT"}}}};

  ASSERT_TRUE(server().setFault({{"key", "id-get-dependent-registrations"}, {"user", user.userID}, {"code", 5000}}));
  EXPECT_EQ(send(dependents(device, user)).code, 5000) << "a code for the user";

  // The earlier fault is not cleared first, yet code 0 is expected: the 5000 must no longer apply
  // once the alert is set.
  ASSERT_TRUE(server().setFault({{"key", "id-get-dependent-registrations"}, {"user", user.userID}, {"alert", alert}}));
  auto alerted = dependents(device, user);
  EXPECT_EQ(send(alerted).code, 0);
  EXPECT_EQ(alerted->responseAlertInfo(), alert) << "the alert with its documented keys";

  // The faults set so far name the user, the following ones the token. Clearing here keeps the
  // alert from mixing with the empty body.
  ASSERT_TRUE(server().clearFaults());
  ASSERT_TRUE(server().setFault({{"key", "id-get-dependent-registrations"}, {"token", tokenHex}, {"empty-body", true}}));
  Outcome empty = send(dependents(device, user));
  // An empty body has to surface as an error as well as code 1, so a caller looking at either one
  // notices it.
  EXPECT_TRUE(empty.error);
  EXPECT_EQ(empty.code, 1) << "an empty body";

  ASSERT_TRUE(server().setFault({{"key", "id-get-dependent-registrations"}, {"token", tokenHex}, {"delay", 0.5}}));
  Outcome delayed = send(dependents(device, user));
  EXPECT_EQ(delayed.code, 0) << "a delayed answer still comes";

  // A held request gets no answer until it is released, so the test sends it directly and drives
  // the engine itself instead of waiting for an outcome in send.
  ASSERT_TRUE(server().setFault({{"key", "id-get-dependent-registrations"}, {"token", tokenHex}, {"hold", true}}));
  auto held = dependents(device, user);
  Outcome outcome;
  // Writes into the local outcome when the answer comes. The leading true marks it completed,
  // which is what the waits below look at.
  held->setCompletionBlock([&outcome](const auto&, const std::optional<HVXError>& error, int64_t code,
                                      const std::optional<ValueDictionary>& response) {
    outcome = {true, error, code, response};
  });
  // Earlier requests are already in the server's list, so arrival is recognised by growth over
  // this count.
  const size_t before = server().requests().size();
  delivery_->sendMessage(held);
  ASSERT_TRUE(engine_.runUntil([&] { return server().requests().size() > before; }, 20)) << "the request arrived";
  // Waiting only after the request has arrived makes this half second prove the hold, not a slow
  // delivery.
  EXPECT_FALSE(engine_.runUntil([&] { return outcome.completed; }, 0.5)) << "no answer while held";
  // Returns how many requests were let go, here just the one sent above.
  EXPECT_EQ(server().releaseHeld(), 1);
  ASSERT_TRUE(engine_.runUntil([&] { return outcome.completed; }, 20));
  EXPECT_EQ(outcome.code, 0);

  // Ends the hold, which would otherwise catch the next request as well.
  ASSERT_TRUE(server().clearFaults());
  EXPECT_EQ(send(dependents(device, user)).code, 0) << "cleared";
}

// The bag reaches clients in two ways, from the server and from a file under a root directory.
// Extra keys must appear in both, next to the usual URLs.
TEST_F(DirectoryAdminTest, ExtraBagKeysShowInTheServedBagAndTheRootsFile) {
  TemporaryDirectory root("directory-root");
  // The extra keys are passed while writing the root, so the served bag is fetched only
  // afterwards.
  ASSERT_TRUE(server().writeRootConfiguration(root.path(), {{"vc-registration-hbi", 600}, {"test-only-key", "x"}}));
  const std::optional<ValueDictionary> served = server().bag(0);
  ASSERT_TRUE(served);
  EXPECT_EQ(Value(*served).get<int64_t>("vc-registration-hbi"), 600);
  EXPECT_EQ(Value(*served).get<std::string>("id-register"), server().url("id-register"));
  // The daemon's attachment uploads find the store through either bag.
  EXPECT_EQ(Value(*served).get<std::string>("attachment-upload-url"), server().url("attachments"));
  platform::PropertyListFile::Result file = platform::PropertyListFile::read(root.path() / "conf" / "server-bag.plist");
  ASSERT_EQ(file.status, platform::PropertyListFile::Status::loaded);
  // Comparing the whole dictionaries covers every key, so the file cannot drift from the served
  // bag in one the test does not name.
  EXPECT_EQ(file.dictionary, *served);
  EXPECT_EQ(Value(file.dictionary).get<std::string>("test-only-key"), "x");
  // This second bag is fetched by its own number and must lead to the same attachment store.
  const std::optional<ValueDictionary> messaging = server().bag(1);
  ASSERT_TRUE(messaging) << "the messaging bag";
  EXPECT_EQ(Value(*messaging).get<std::string>("attachment-upload-url"), server().url("attachments"));
}

}  // namespace
}  // namespace hvx::test
