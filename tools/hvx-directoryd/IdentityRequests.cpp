// The authentication requests: an account token or a carrier signature, and a certificate
// request, give an authentication certificate for the request's key.
#include <openssl/crypto.h>

#include "platform/crypto/CertificateRequest.h"
#include "platform/strings/Base64Data.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

namespace {

struct AuthenticationFields {
  hvx::Data csr;
  std::string realmUserID;
  ValueDictionary data;
};

// Checks only that the three fields are there with the right types. What "authentication-data"
// must hold differs between the two callers, so each reads its own proof from it.
std::optional<AuthenticationFields> authenticationFields(const DirectoryRequest& request) {
  const Value body(request.body);
  std::optional<hvx::Data> csr = body.get<hvx::Data>("csr");
  std::optional<std::string> userID = body.get<std::string>("realm-user-id");
  std::optional<ValueDictionary> data = body.get<ValueDictionary>("authentication-data");
  if (!csr || !userID || userID->empty() || !data) return std::nullopt;
  return AuthenticationFields{*csr, *userID, *data};
}

constexpr const char* kFieldsNeeded = "\"csr\" (data), \"realm-user-id\" (string) and \"authentication-data\" (dictionary) are needed";

bool sameBytes(const hvx::Data& a, const hvx::Data& b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time doesn't depend on where the bytes differ, so the time of an answer doesn't show
  // how much of a signature matched.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

DirectoryAnswer DirectoryService::authenticateAccount(const DirectoryRequest& request) {
  std::optional<AuthenticationFields> fields = authenticationFields(request);
  if (!fields) return DirectoryAnswer::badRequest(kFieldsNeeded);
  std::optional<std::string> token = Value(fields->data).get<std::string>("token");
  ValueDictionary* account = accountByProfileID(fields->realmUserID);
  // A missing token, an unknown profile ID and a wrong token share one status, so the answer
  // doesn't tell which of them failed.
  if (!token || !account || !accountTokenMatches(*account, *token)) return DirectoryAnswer::status(kStatusWrongAccountToken);

  std::optional<VerifiedCertificateRequest> csr = verifyCertificateRequest(fields->csr);
  const std::string login = Value(*account).get<std::string>("login").value_or("");
  // The request may be named after the login or the profile ID. The certificate keeps whichever
  // name it carried, but is recorded below under the profile ID in both cases.
  if (!csr || (csr->commonName != hvx::crypto::certificateRequestCommonNameForUserID(login) &&
               csr->commonName != hvx::crypto::certificateRequestCommonNameForUserID(fields->realmUserID))) {
    return DirectoryAnswer::status(kStatusBadSignature);
  }
  std::optional<hvx::Data> certificate = authority_.issue(csr->publicKey, csr->commonName);
  if (!certificate) return {500, ValueDictionary{{"error", "no certificate could be issued"}}};
  recordIssued(*certificate, fields->realmUserID, kAuthenticationCertificate);
  // The certificate is handed out only after its record is saved, since later signed requests are
  // checked against the certificates recorded for a user.
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"cert", *certificate}, {"user-id", fields->realmUserID}}};
}

// A phone user needs no account here. The proof is a signature over the number and push token,
// which the server computes again and compares with the one sent.
DirectoryAnswer DirectoryService::authenticatePhoneNumber(const DirectoryRequest& request) {
  std::optional<AuthenticationFields> fields = authenticationFields(request);
  if (!fields) return DirectoryAnswer::badRequest(kFieldsNeeded);
  const Value data(fields->data);
  std::optional<hvx::Data> pushToken = data.get<hvx::Data>("push-token");
  std::optional<hvx::Data> signature = data.get<hvx::Data>("token");
  // The signature may come as data or as Base64 text; the text is tried only when there is no data
  // value.
  if (!signature) {
    if (std::optional<std::string> text = data.get<std::string>("token")) signature = _PXDataFromBase64String(*text);
  }
  const std::string& number = fields->realmUserID;
  // An implausible number or a missing push token leaves this empty, which the next check refuses
  // like a wrong signature.
  std::optional<hvx::Data> expected =
      pushToken && isPlausiblePhoneNumber(number) ? phoneSignature(number, *pushToken) : std::nullopt;
  if (!signature || !expected || !sameBytes(*signature, *expected)) return DirectoryAnswer::status(kStatusWrongAccountToken);

  std::optional<VerifiedCertificateRequest> csr = verifyCertificateRequest(fields->csr);
  if (!csr || csr->commonName != hvx::crypto::certificateRequestCommonNameForUserID(number)) {
    return DirectoryAnswer::status(kStatusBadSignature);
  }
  // The common name is derived from the bare number, but the certificate is recorded and answered
  // under the prefixed ID: "+15550100" becomes "P:+15550100".
  const std::string userID = "P:" + number;
  std::optional<hvx::Data> certificate = authority_.issue(csr->publicKey, csr->commonName);
  if (!certificate) return {500, ValueDictionary{{"error", "no certificate could be issued"}}};
  recordIssued(*certificate, userID, kAuthenticationCertificate);
  if (!save()) return {500, ValueDictionary{{"error", "the state could not be saved"}}};
  return {200, ValueDictionary{{"status", kStatusSuccess}, {"cert", *certificate}, {"user-id", userID}}};
}

}  // namespace hvx::directoryd
