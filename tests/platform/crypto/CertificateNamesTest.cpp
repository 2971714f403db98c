/*
 * Builds small self-signed certificates in memory and checks which common names are read back from
 * their DER form. A helper turns subject entries into DER bytes, and a table pairs those bytes, or
 * damaged variants of them, with the expected result. An empty list stands for a readable
 * certificate without a common name, no value for input that is not exactly one certificate.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/CertificateNames.h"

namespace {

// A self-signed certificate whose subject holds these entries (field, value), in order.
std::vector<uint8_t> certificateWithSubject(const std::vector<std::pair<std::string, std::string>>& subject) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> certificate(X509_new(), X509_free);
  if (!key || !certificate) return {};
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const auto& [field, value] : subject) {
    // Position -1 with set 0 appends each entry as a separate part of the subject, so a repeated
    // CN keeps its own place in the order.
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // Ed25519 does its own hashing, so the digest must be null.
  if (X509_sign(certificate.get(), key.get(), nullptr) <= 0) return {};
  const int length = i2d_X509(certificate.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(std::max(length, 0)));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, hence a separate cursor.
  unsigned char* cursor = der.data();
  i2d_X509(certificate.get(), &cursor);
  return der;
}

}  // namespace

TEST(CertificateNames, TheSubjectsCommonNamesInOrderOrNoneForWhatIsNotOneCertificate) {
  const std::vector<uint8_t> two = certificateWithSubject({{"O", "Org"}, {"CN", "first"}, {"OU", "x"}, {"CN", "zweite é"}});
  const std::vector<uint8_t> none = certificateWithSubject({{"O", "Org only"}});
  std::vector<uint8_t> trailing = two;
  trailing.push_back(0);
  std::vector<uint8_t> cut(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(two.size() / 2));
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    std::optional<std::vector<std::string>> names;
  };
  const std::vector<Case> cases = {
      {"two common names among other fields", two, std::vector<std::string>{"first", "zweite é"}},
      {"no common name", none, std::vector<std::string>{}},
      {"a byte after the certificate", trailing, std::nullopt},
      {"half a certificate", cut, std::nullopt},
      {"no bytes", {}, std::nullopt},
      {"not DER", {0x30, 0x03, 0x01, 0x02, 0x03}, std::nullopt},
  };
  // Were `two` empty, the cut and trailing cases would be refused without testing a damaged
  // certificate.
  ASSERT_FALSE(two.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hvx::crypto::certificateCopyCommonNames(c.der), c.names);
  }
}
