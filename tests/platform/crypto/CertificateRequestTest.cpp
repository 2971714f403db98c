/*
 * Checks the certificate requests built for a user ID: the subject is a single common name made
 * from a SHA-1 digest of the ID, and the request carries the public key of the RSA pair that signs
 * it. The DER is read back in two ways, through the OpenSSL library after parse, and through the
 * openssl command-line tool run on a temporary file. Further tests cover what is refused, namely
 * unusable key pairs and unusable common names.
 */
#include "platform/crypto/CertificateRequest.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "tests/platform/crypto/TestBytes.h"
#include "tests/platform/crypto/TestKeys.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::crypto {
namespace {

using vectors::bytesOf;
using vectors::rsaKeyOfBits;
using vectors::sharedRegistrationKeyPair;

// Lets unique_ptr release the request with OpenSSL's own function, also on the early return in
// parse.
struct RequestDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Request = std::unique_ptr<X509_REQ, RequestDeleter>;

// Parses DER back with OpenSSL; null when it does not parse or has bytes after the request.
Request parse(const Bytes& der) {
  // d2i moves p past the bytes it consumed. One extra byte after a valid request leaves p short of
  // the end, and so does a failed parse, so the comparison catches both.
  const unsigned char* p = der.data();
  Request request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (p != der.data() + der.size()) return nullptr;
  return request;
}

// Reads the first subject entry, so the subject must have at least one. The length is passed
// explicitly because the ASN.1 string carries its own.
std::string commonNameOf(X509_REQ* request) {
  X509_NAME* subject = X509_REQ_get_subject_name(request);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

Bytes subjectDER(X509_REQ* request) {
  // Starting from null makes i2d allocate the buffer itself. It then belongs to this function,
  // which copies the bytes out before freeing it.
  unsigned char* der = nullptr;
  int length = i2d_X509_NAME(X509_REQ_get_subject_name(request), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

TEST(CertificateRequest, CommonNameIsLowerCaseSHA1HexOfTheUTF8UserID) {
  EXPECT_EQ(certificateRequestCommonNameForUserID("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  const std::string utf8 = "J\xC3\xBCrgen@example.com";  // "Jürgen@example.com"
  // The digest is taken over the UTF-8 bytes, here two for the one accented letter, and written as
  // upper-case hex. Twenty digest bytes give 40 digits, which fits the 64 characters allowed for a
  // common name.
  EXPECT_EQ(certificateRequestCommonNameForUserID(utf8), hexString(sha1(bytesOf(utf8)).value(), HexCase::upper));
  EXPECT_EQ(certificateRequestCommonNameForUserID(utf8).size(), 40u);
}

TEST(CertificateRequest, RequestCarriesExactlyTheSubjectAndKeyAndVerifies) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  auto der = certificateRequestForUserID("abc", pair.publicKey(), pair.privateKey());
  ASSERT_TRUE(der) << describe(der.error());
  Request request = parse(*der);
  ASSERT_TRUE(request);

  EXPECT_EQ(X509_REQ_get_version(request.get()), X509_REQ_VERSION_1);
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  // The set number is the index of the RDN an entry belongs to, so 0 is the first.
  EXPECT_EQ(X509_NAME_ENTRY_set(entry), 0) << "one RDN";
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry)), V_ASN1_UTF8STRING);
  EXPECT_EQ(commonNameOf(request.get()), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  // Without extensions the library may return null or an empty stack. sk_num gives -1 for null and
  // 0 for an empty stack, so either passes and a real extension fails. The free call below accepts
  // null too.
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), extensions ? 0 : -1);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
  // A get0 call lends the key without passing ownership, so it must not be freed here.
  EVP_PKEY* carried = X509_REQ_get0_pubkey(request.get());
  EXPECT_EQ(EVP_PKEY_eq(carried, pair.publicKey().get()), 1);
  EXPECT_EQ(X509_REQ_verify(request.get(), pair.publicKey().get()), 1);
}

TEST(CertificateRequest, SameUserIDSameSubjectOtherUserIDOtherSubject) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  Request first = parse(certificateRequestForUserID("+15555550100", pair.publicKey(), pair.privateKey()).value());
  Request second = parse(certificateRequestForUserID("+15555550100", pair.publicKey(), pair.privateKey()).value());
  Request other = parse(certificateRequestForUserID("+15555550101", pair.publicKey(), pair.privateKey()).value());
  ASSERT_TRUE(first && second && other);
  // The subjects are compared as DER, so string type and encoding must match as well as the text.
  EXPECT_EQ(subjectDER(first.get()), subjectDER(second.get()));
  EXPECT_NE(subjectDER(first.get()), subjectDER(other.get()));
}

// The command-line tool is an outside check: a request made here must satisfy it as it stands.
class CertificateRequestWithOpenSSLTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temporary_.path().empty());
    directory = temporary_.path();
  }

  // Runs the tool on `der` (bounded to 60 s) and returns what it printed on both streams.
  std::string verifyWithTool(const Bytes& der) {
    const std::filesystem::path file = directory / "request.der";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the tool opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                static_cast<std::streamsize>(der.size()));
    // popen reads standard output alone, so 2>&1 is needed to catch what the tool prints on its
    // error stream.
    const std::string command = "timeout 60 openssl req -inform DER -in '" + file.string() + "' -noout -verify -subject 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // This is the raw wait status; 0 means a normal exit with code 0. If popen fails, status keeps
    // its starting value of -1 and cannot pass for success.
    status = pclose(pipe);
    return output;
  }

  hvx::test::TemporaryDirectory temporary_{"hvx-csr"};
  std::filesystem::path directory;
  int status = -1;
};

TEST_F(CertificateRequestWithOpenSSLTool, VerifiesAndShowsTheSubject) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  const std::string userID = "user@example.com";
  auto der = certificateRequestForUserID(userID, pair.publicKey(), pair.privateKey());
  ASSERT_TRUE(der);
  const std::string output = verifyWithTool(*der);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
  // The match includes the tool's own spacing around the equals sign, and the newline makes sure
  // that nothing follows the name.
  EXPECT_NE(output.find("subject=CN = " + certificateRequestCommonNameForUserID(userID) + "\n"), std::string::npos)
      << output;
}

TEST_F(CertificateRequestWithOpenSSLTool, RefusesARequestWithABrokenSignature) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  Bytes der = certificateRequestForUserID("abc", pair.publicKey(), pair.privateKey()).value();
  // The signature is the last element of the request, so ten bytes from the end is inside it.
  // Flipping a bit of its content leaves the DER structure intact, and the tool gets as far as
  // verifying.
  der[der.size() - 10] ^= 0x01;  // inside the signature bits
  const std::string output = verifyWithTool(der);
  EXPECT_EQ(output.find("verify OK"), std::string::npos) << output;
}

TEST(CertificateRequest, RefusesKeysThatAreMissingOrNotOnePair) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  KeyRef stranger = rsaKeyOfBits(1024);
  KeyRef edwards = generateCurveKey(CurveKeyType::ed25519).value();
  struct Case {
    const char* name;
    KeyRef publicKey;
    KeyRef privateKey;
  };
  // "public_key_as_private" passes a key without a private part. The two RSA keys of
  // "keys_of_two_pairs" are each fine but do not match. "not_rsa" matches itself, so there the key
  // type is what must be refused.
  const Case cases[] = {
      {"no_public_key", nullptr, pair.privateKey()},
      {"no_private_key", pair.publicKey(), nullptr},
      {"public_key_as_private", pair.publicKey(), pair.publicKey()},
      {"keys_of_two_pairs", pair.publicKey(), stranger},
      {"not_rsa", edwards, edwards},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certificateRequestForUserID("abc", c.publicKey, c.privateKey).error(), CryptoError::invalidKey) << c.name;
  }
}

TEST(CertificateRequest, RefusesCommonNamesACertificateCannotCarry) {
  const RegistrationKeyPair& pair = sharedRegistrationKeyPair();
  // Empty, one character over the limit of 64, and two bytes that are not UTF-8. The last is
  // refused with the same length error, although its size of 2 is in range.
  for (const std::string& name : {std::string(), std::string(65, 'a'), std::string("\xff\xfe")}) {
    EXPECT_EQ(certificateRequestWithCommonName(pair.publicKey(), pair.privateKey(), name).error(),
              CryptoError::invalidLength)
        << name.size();
  }
  EXPECT_TRUE(certificateRequestWithCommonName(pair.publicKey(), pair.privateKey(), std::string(64, 'a')));
}

}  // namespace
}  // namespace hvx::crypto
