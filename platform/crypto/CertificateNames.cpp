#include "platform/crypto/CertificateNames.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace hvx::crypto {

std::optional<std::vector<std::string>> certificateCopyCommonNames(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return std::nullopt;
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                          &X509_free);
  // Trailing bytes would make it something else than one certificate.
  if (!certificate || cursor != der.data() + der.size()) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  std::vector<std::string> names;
  for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) continue;
    names.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    OPENSSL_free(text);
  }
  return names;
}

}  // namespace hvx::crypto
