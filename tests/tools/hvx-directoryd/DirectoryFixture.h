#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "platform/crypto/CertificateRequest.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/RegistrationKeyPair.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/DirectoryServerProcess.h"

namespace hvx::test {

inline constexpr const char* kMessaging = "com.vexlo.torvik";
// The capabilities element every register service entry carries.
inline hvx::Value kCapabilities() {
  // Builds a new value on each call: an array holding a single dictionary. The int64_t braces fix
  // the integer type that goes into the property list.
  return hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{
      {"type", "Messenger"}, {"version", int64_t{1}}, {"flags", int64_t{0}}})});
}

// A lookup signed with the sender's registration certificate, as the peer lookup sends it.
class IdentityQuery : public PXHVXMessage {
 public:
  // Copies the object whole, so a later change to the copy's uris does not reach this message.
  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<IdentityQuery>(*this); }
  std::optional<std::string> bagKey() const override { return "id-query"; }
  // With no uris the body still has the key, holding an empty array.
  std::optional<hvx::ValueDictionary> messageBody() const override {
    hvx::Value::Array list;
    for (const std::string& uri : uris) list.emplace_back(uri);
    return hvx::ValueDictionary{{"uris", hvx::Value(std::move(list))}};
  }
  // The body does not say which service the lookup is for; this header does.
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override {
    return HVXHTTPHeaders{{"x-id-service", kMessaging}};
  }
  std::vector<std::string> uris;
};

// A started hvx-directoryd and the libcurl delivery that sends the daemon's requests to it.
class DirectoryTest : public ::testing::Test {
 public:
  // The defaults describe a request that never completed. A code of -1 therefore can't be mistaken
  // for success, which the tests expect as 0.
  struct Outcome {
    bool completed = false;
    std::optional<HVXError> error;
    int64_t code = -1;
    std::optional<hvx::ValueDictionary> response;
  };
  // One device: its push identity and token.
  struct Device {
    // Each Device made without arguments gets a new identity and 32 random bytes of token, so two
    // of them in one test count as different devices. Copies share the identity.
    std::shared_ptr<const hvx::FakePushIdentity> push = hvx::FakePushIdentity::generate();
    hvx::Data token = hvx::crypto::secureRandomBytes(32).value();
  };
  // One authenticated user: its registration key pair and authentication certificate.
  struct User {
    std::string userID;
    std::string uri;
    // Generated with the User, and the certificate request is made from it. The certificate
    // belongs to this pair, so a test that replaces one without the other gets a mismatched user.
    hvx::crypto::RegistrationKeyPair keys = hvx::crypto::RegistrationKeyPair::generate().value();
    // Stays empty when authentication returned no certificate.
    hvx::Data certificate;
    std::string authToken;  // accounts
  };


 protected:
  // SetUp calls this, not the constructor, so an override in a derived fixture takes effect.
  virtual std::vector<std::string> serverArguments() const { return {}; }

  void SetUp() override {
    // A fatal failure here or below ends SetUp, and GoogleTest then skips the test body, so tests
    // may use server() without checking it.
    server_ = std::make_unique<DirectoryServerProcess>(HVX_DIRECTORYD, serverArguments());
    ASSERT_TRUE(server_->start()) << "hvx-directoryd did not come up";
    std::optional<double> time = server_->serverTime();
    ASSERT_TRUE(time);
    // Client and server start from the same time, whatever the engine's clock would have shown
    // otherwise.
    engine_.setWallClock(*time);
  }
  void TearDown() override {
    // The delivery goes first, then the engine runs whatever that left ready, while the server
    // object and the other members still exist.
    delivery_.reset();
    engine_.runReady();
  }

  DirectoryServerProcess& server() { return *server_; }

  Outcome send(const std::shared_ptr<HVXBaseMessage>& message) {
    // The callback writes into this local, and the engine has to be turned for it to run at all.
    // If the message has not completed within the limit of 20, the test records a failure but
    // continues with the default Outcome.
    Outcome outcome;
    message->setCompletionBlock([&outcome](const auto&, const std::optional<HVXError>& error, int64_t code,
                                           const std::optional<hvx::ValueDictionary>& response) {
      outcome = {true, error, code, response};
    });
    delivery_->sendMessage(message);
    EXPECT_TRUE(engine_.runUntil([&] { return outcome.completed; }, 20));
    return outcome;
  }

  // The last request the server recorded.
  hvx::Value lastRequest() {
    // Before the first recorded request this gives a default Value, so find() on the result has
    // nothing to return.
    hvx::Value::Array requests = server_->requests();
    return requests.empty() ? hvx::Value() : requests.back();
  }

  // An account made through the admin interface and authenticated through the delivery.
  User accountUser(const std::string& login, const Device& device) {
    User user;
    std::optional<DirectoryServerProcess::Account> account = server_->addAccount(login, "secret-password");
    EXPECT_TRUE(account);
    // A function that returns a value can't use ASSERT, so failure is recorded above and the
    // caller gets a User with keys but an empty user ID, URI and certificate.
    if (!account) return user;
    user.userID = account->profileID;
    user.uri = account->selfHandle;
    user.authToken = account->authToken;
    auto message = std::make_shared<HVXAuthenticateMessage>();
    message->setRealm("ks-id");
    message->setUserID(user.userID);
    // The certificate request is made for the login name, while the message's user ID is the
    // profile ID the server assigned. The private key goes in along with the public key.
    message->setCsr(hvx::crypto::certificateRequestForUserID(login, user.keys.publicKey(), user.keys.privateKey()).value());
    message->setAuthenticationInfo(hvx::ValueDictionary{
        {"is-account", true}, {"token", account->authToken}, {"push-token", device.token}});
    message->setProtocolVersion("1");
    Outcome outcome = send(message);
    EXPECT_EQ(outcome.code, 0);
    // The answer's certificate is read from the message object itself, not from the Outcome, so
    // the message has to outlive send().
    user.certificate = message->responseCertificate().value_or(hvx::Data());
    return user;
  }

  // The register request of `device` for `users` on the messaging service.
  static std::shared_ptr<HVXRegistrationMessage> registration(const Device& device, const std::vector<const User*>& users,
                                                              bool withServices = true) {
    auto message = std::make_shared<HVXRegistrationMessage>();
    message->setPushToken(device.token);
    message->setPushCertificate(device.push->certificate());
    message->setPushPrivateKey(device.push->privateKey());
    hvx::Value::Array userEntries;
    // Each user goes in twice: as a signer with its certificate and keys, and as an entry of the
    // service. For {&first, &second} that makes two signers and one service with two user entries,
    // in the same order.
    for (const User* user : users) {
      message->addAuthUserIDCertificatePrivateKeyPublicKey(user->userID, user->certificate, user->keys.privateKey(),
                                                           user->keys.publicKey());
      userEntries.emplace_back(hvx::ValueDictionary{
          {"user-id", user->userID},
          {"uris", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"uri", user->uri}})})},
          {"client-data", hvx::ValueDictionary{{"public-message-identity-key", hvx::Data{1, 2, 3}},
                                               {"public-message-identity-version", int64_t{1}}}}});
    }
    // Without services the array stays empty and the user entries are dropped, though the users
    // remain signers. The register tests use that form as a hard deregistration.
    hvx::Value::Array services;
    if (withServices) {
      services.emplace_back(hvx::ValueDictionary{{"service", kMessaging},
                                                 {"capabilities", kCapabilities()},
                                                 {"users", hvx::Value(std::move(userEntries))}});
    }
    message->setServices(services);
    message->setHardwareVersion("HW1,2");
    message->setOsVersion("Halvix,1.0,A100");
    message->setSoftwareVersion("A100");
    message->setDeviceName("Kitchen");
    message->setProtocolVersion("1");
    return message;
  }

  // The registration certificate the register answer gave the first user.
  static hvx::Data registrationCertificate(const HVXRegistrationMessage& message) {
    // Kept in a named local because the pointer found below points into it.
    const hvx::Value::Array services = message.responseServices().value_or(hvx::Value::Array());
    if (services.empty()) return {};
    const hvx::Value* users = services[0].find("users");
    // Tests the pointer, then the array, then its size, so element 0 is read only when it exists.
    // An answer lacking any of these gives empty data.
    if (!users || !users->arrayValue() || users->arrayValue()->empty()) return {};
    return (*users->arrayValue())[0].get<hvx::Data>("cert").value_or(hvx::Data());
  }

  // Declared first and so destroyed last, after the delivery and the server.
  platform::TestEngine engine_;
  std::unique_ptr<DirectoryServerProcess> server_;
  // Created with the fixture, when server_ is still null. The lambda reads server_ at each call,
  // so it finds the server SetUp made later.
  std::shared_ptr<hvx::delivery::CurlMessageDelivery> delivery_ = hvx::delivery::CurlMessageDelivery::create(
      {[this](const std::string& key) -> std::optional<std::string> { return server_->url(key); },
       [] { return false; },
       {}});
};

}  // namespace hvx::test
