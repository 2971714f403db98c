#pragma once

// Another person's device for the process tests of incoming messages: a push token at
// hvx-pushd, an identity of its own registered at hvx-directoryd, and messages it seals to a
// recipient's public identity and signs, pushed through hvx-pushd's admin as a routed message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/CryptoneMessages.h"
#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/messaging/QJCoding.h"
#include "platform/value/Value.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"

namespace hvx::e2e {

class SealedMessageSender {
 public:
  // Registers the sender as `uri` on `service`; ready() tells whether that worked.
  SealedMessageSender(const hvx::test::DirectoryServerProcess& directory, const hvx::test::PushServerProcess& pushes,
                      std::string service, std::string uri)
      : pushes_(pushes), service_(std::move(service)), uri_(std::move(uri)) {
    token_ = pushes.registerToken();
    identity_ = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    if (!token_ || !identity_) return;
    std::vector<uint8_t> publicData;
    if (!CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity_, nullptr), publicData, nullptr)) return;
    ready_ = directory
                 .addDevice({{"push-token", hvx::Value(hvx::crypto::hexString(*token_))},
                             {"user-id", hvx::Value("D:" + uri_)},
                             {"service", hvx::Value(service_)},
                             {"uris", hvx::Value(hvx::Value::Array{hvx::Value(uri_)})},
                             {"client-data",
                              hvx::Value(hvx::ValueDictionary{
                                  {"public-message-identity-key", hvx::Value(hvx::Data(publicData))},
                                  {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion),
                                   hvx::Value(int64_t{2})}})}})
                 .has_value();
  }

  bool ready() const { return ready_; }

  // The command-227 push that carries `text` sealed to `recipient`, for `toURI`, with the
  // message identifier of 16 bytes `idByte`; none when sealing failed.
  std::optional<hvx::ValueDictionary> seal(const std::string& text, const std::shared_ptr<CRNPublicIdentity>& recipient,
                                           const std::string& toURI, uint8_t idByte) const {
    const std::optional<hvx::Data> plaintext = QJEncodeDictionary({{"text", hvx::Value(text)}});
    std::vector<uint8_t> sealed;
    if (!plaintext || !recipient || !CRNSignAndProtectMessage(*plaintext, identity_, recipient, sealed, nullptr)) {
      return std::nullopt;
    }
    return hvx::ValueDictionary{{"c", int64_t{227}},
                                {"U", hvx::Value(hvx::Data(16, idByte))},
                                {"sP", hvx::Value(uri_)},
                                {"tP", hvx::Value(toURI)},
                                {"t", hvx::Value(*token_)},
                                {"E", hvx::Value("pair")},
                                {"P", hvx::Value(hvx::Data(sealed))}};
  }

  // A push of `command` whose payload is `payload` sealed to `recipient`, for `toURI`, with the
  // message identifier of 16 bytes `idByte`; none when sealing failed.
  std::optional<hvx::ValueDictionary> sealCommand(int64_t command, const hvx::ValueDictionary& payload,
                                                  const std::shared_ptr<CRNPublicIdentity>& recipient,
                                                  const std::string& toURI, uint8_t idByte) const {
    const std::optional<hvx::Data> plaintext = QJEncodeDictionary(payload);
    std::vector<uint8_t> sealed;
    if (!plaintext || !recipient || !CRNSignAndProtectMessage(*plaintext, identity_, recipient, sealed, nullptr)) {
      return std::nullopt;
    }
    return hvx::ValueDictionary{{"c", command},
                                {"U", hvx::Value(hvx::Data(16, idByte))},
                                {"sP", hvx::Value(uri_)},
                                {"tP", hvx::Value(toURI)},
                                {"t", hvx::Value(*token_)},
                                {"E", hvx::Value("pair")},
                                {"P", hvx::Value(hvx::Data(sealed))}};
  }
  // The sender's push token at hvx-pushd.
  const std::optional<hvx::Data>& token() const { return token_; }
  const std::string& uri() const { return uri_; }

  // Leaves `message` at hvx-pushd for `recipientToken`, delivered as a routed message would be.
  bool push(const hvx::Data& recipientToken, hvx::ValueDictionary message) const {
    return pushes_.inject(recipientToken, service_, std::move(message)).has_value();
  }

 private:
  const hvx::test::PushServerProcess& pushes_;
  std::string service_;
  std::string uri_;
  std::optional<hvx::Data> token_;
  std::shared_ptr<CRNFullIdentity> identity_;
  bool ready_ = false;
};

}  // namespace hvx::e2e
