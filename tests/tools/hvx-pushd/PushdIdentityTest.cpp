// Devices are known by the key that signs their challenge: tokens and certificates.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "platform/crypto/Curve25519Keys.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

// Checks that a device's identity follows its key. The helpers load the CA certificate from its
// PEM file and the issued one from the DER bytes the client received, and a unique_ptr with this
// deleter frees both. The tests reconnect with a known key to see that its token stays, and that a
// second connection closes the first.
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

Certificate readPem(const std::filesystem::path& file) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (!in) return nullptr;
  // A file that does not parse gives a null certificate, just like one that cannot be opened; the
  // test's assertion catches both.
  Certificate certificate(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  return certificate;
}

Certificate readDer(const hvx::Data& bytes) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* at = bytes.data();
  return Certificate(d2i_X509(nullptr, &at, static_cast<long>(bytes.size())));
}

std::string commonName(X509* certificate) {
  // Zero-filled, so a certificate without a common name yields an empty string. The hex of a
  // 32-byte token takes 64 characters and fits.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

class PushdIdentityTest : public PushdTest {};

TEST_F(PushdIdentityTest, TheSameKeyKeepsItsTokenAndAnotherKeyGetsAnother) {
  std::unique_ptr<PushTestClient> first = device({});
  const hvx::Data token = first->token();
  ASSERT_EQ(token.size(), 32u);
  first->disconnect();
  PushTestClient again(first->key());
  ASSERT_TRUE(again.connectAndHello(server().pushPort()));
  EXPECT_EQ(again.token(), token);
  EXPECT_NE(device({})->token(), token);
}

TEST_F(PushdIdentityTest, TheCertificateNamesTheTokenAndKeyAndVerifiesUnderTheCA) {
  std::unique_ptr<PushTestClient> client = device({});
  Certificate authority = readPem(server().caCertificateFile());
  Certificate issued = readDer(client->certificate());
  ASSERT_TRUE(authority && issued);
  EVP_PKEY* authorityKey = X509_get0_pubkey(authority.get());
  // X509_verify can also return a negative value on error, so the result is compared with 1. It
  // checks the signature, while X509_check_issued matches issuer and subject.
  EXPECT_EQ(X509_verify(issued.get(), authorityKey), 1);
  EXPECT_EQ(X509_check_issued(authority.get(), issued.get()), X509_V_OK);
  EXPECT_EQ(commonName(issued.get()), pushTokenHex(client->token()));
  EVP_PKEY* subjectKey = X509_get0_pubkey(issued.get());
  uint8_t raw[32];
  size_t length = sizeof raw;
  // `length` goes in as the buffer's size and comes back as the key's length.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(subjectKey, raw, &length), 1);
  EXPECT_EQ(hvx::Data(raw, raw + length), client->publicKey());
}

TEST_F(PushdIdentityTest, AKnownKeyClaimingAnUnknownTokenKeepsItsOwn) {
  std::unique_ptr<PushTestClient> first = device({});
  const hvx::Data token = first->token();
  first->disconnect();
  PushTestClient again(first->key());
  // The hello claims a token the server never issued; the key decides, and the stored token is
  // returned.
  ASSERT_TRUE(again.connectAndHello(server().pushPort(), hvx::Data(32, 0x5a)));
  EXPECT_EQ(again.token(), token);
}

TEST_F(PushdIdentityTest, ANewConnectionOfTheSameDeviceReplacesTheOldOne) {
  std::unique_ptr<PushTestClient> first = device();
  PushTestClient second(first->key());
  ASSERT_TRUE(second.connectAndHello(server().pushPort()));
  // Waiting for the old connection to close first ensures the message sent below can only arrive
  // on the new one.
  EXPECT_TRUE(first->waitForClose());
  ASSERT_TRUE(second.publish({kTopic}));
  std::unique_ptr<PushTestClient> sender = device({});
  sender->send(kTopic, kMessageCommand, messageTo(second.token()));
  EXPECT_TRUE(second.waitFor<platform::PushMessageFrame>());
}

}  // namespace
}  // namespace hvx::test
