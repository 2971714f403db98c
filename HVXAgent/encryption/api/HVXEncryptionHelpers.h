#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionErrorType.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

// The message-protection schemes: protecting and opening one payload per encryption type (0 OTR
// with the session of an OTR token, 1 this device's message-protection identity to the peer's
// public one, 2 none), the diagnostics of a failure, the AES primitive, and the second key layer
// for class A traffic to the paired device ({"ekd", "sed"}, docs/formats.md). The schemes keep
// no state: identities come from the registration key manager, the public-key store and the OTR
// controller; the hashes of opened messages go to the message-hash store. These are the class's
// class operations, served by its one instance (sharedInstance()).
//
// Results are bytes or none; the error out-parameters (may be null) receive an
// HVXEncryptionErrorType. Each operation runs on the caller's thread and takes no lock of its
// own. The scheme operations (encryptMessage..., decryptMessage..., the error note) expect the
// encryption queue of the priority they are given (they log when not there); the paired-device
// layer runs anywhere.
class HVXEncryptionHelpers : public hvx::SharedInstance<HVXEncryptionHelpers> {
 public:
  using URI = std::optional<std::string>;
  using Token = std::optional<hvx::Data>;

  virtual ~HVXEncryptionHelpers() = default;

  // ---- the schemes ----

  // Protects `message` for the peer: with a token, the public-key store's identity of the token;
  // without one, the default paired device's identity (device ID
  // HVXDeviceDefaultPairedDeviceUniqueID) or the personal identity of another own device. An
  // empty message gives none with the type set to 2 and the error untouched. On failure the
  // error, when given and still 0, becomes 101 (OTR), 250 (the signing identity was purged) or
  // 201; the type ends as the scheme used. Another type: none, nothing changed.
  virtual std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID,
      int64_t* encryptionType, int64_t priority, int64_t* error) = 0;
  std::optional<hvx::Data> encryptMessageForURIFromURIForServiceForTokenEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      int64_t* encryptionType, int64_t priority, int64_t* error) {
    return encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
        message, uri, fromURI, service, token, std::nullopt, std::nullopt, encryptionType, priority, error);
  }

  // Opens what the peer sent. An empty message gives none with error 500; type 2 gives the
  // message unchanged. A message opened before (the same bytes, verified again) gives an empty
  // result with no error. Failure: none with error 100 (OTR) or 200, whatever the error held.
  // Another type: none, error untouched.
  virtual std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      const std::optional<std::string>& otrToken, const std::optional<std::string>& deviceID, int64_t encryptionType,
      int64_t priority, int64_t* error) = 0;
  std::optional<hvx::Data> decryptMessageForURIFromURIForServiceFromTokenEncryptionTypePriorityError(
      const hvx::Data& message, const URI& uri, const URI& fromURI, const URI& service, const Token& token,
      int64_t encryptionType, int64_t priority, int64_t* error) {
    return decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
        message, uri, fromURI, service, token, std::nullopt, std::nullopt, encryptionType, priority, error);
  }

  // Writes the diagnostics of a failed protection (encrypt) or opening, here or at the peer
  // (remote), to the log; changes nothing. Type 0 writes nothing.
  virtual void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
      const Token& token, const URI& uri, const URI& fromURI, const URI& service,
      const std::optional<hvx::Data>& messageData, int64_t type, bool encrypt, bool remote, int64_t priority) = 0;

  // AES-CBC keyed with the whole key (16, 24 or 32 bytes), an IV of 16 zero bytes, PKCS #7
  // padding. None without a key or data, or when the cipher fails (key length, padding).
  virtual std::optional<hvx::Data> encryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                             const std::optional<hvx::Data>& data) = 0;
  virtual std::optional<hvx::Data> decryptDataWithAESKeyData(const std::optional<hvx::Data>& key,
                                                             const std::optional<hvx::Data>& data) = 0;

  // ---- the paired-device layer for class A traffic (any thread, no encryption queue) ----
  // The service, encryption type and priority are not consulted.

  // {"ekd": a fresh 16-byte key protected from this device's identity of the class to the
  // paired device's class A key, "sed": the payload under that key}, encoded. None on failure:
  // the error (may be null) becomes 201 when protecting the key or the payload failed, and stays
  // untouched for a missing key or identity.
  virtual std::optional<hvx::Data> encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      const hvx::Data& payload, const std::string& deviceUniqueID, const std::string& service,
      uint32_t dataProtectionClass, int64_t encryptionType, int64_t priority, int64_t* error) = 0;
  // The payload of such a dictionary. None when the bytes are no such dictionary, a key or
  // identity is missing, or the payload was opened before (error untouched), and when the key
  // does not open or the message hash cannot be computed (error 200).
  virtual std::optional<hvx::Data> decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
      const hvx::Data& payload, const std::string& service, uint32_t dataProtectionClass,
      const std::string& deviceUniqueID, int64_t encryptionType, int64_t priority, int64_t* error) = 0;
  // True when the paired device `deviceUniqueID` has a class A key and this device's identity of
  // the class can be had now.
  virtual bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(
      const std::string& service, uint32_t dataProtectionClass, const std::string& deviceUniqueID) = 0;
};
