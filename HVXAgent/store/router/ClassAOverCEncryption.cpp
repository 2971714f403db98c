/*
 * Seals the payload of one message in place. The payload is looked for as a protobuf, then as
 * data, then as a message dictionary, and the first form found is encrypted and written back. A
 * protobuf stays a protobuf with new data, while a dictionary leaves as data. Parameters are
 * written only once a ciphertext exists, so a failure leaves them as they were.
 */
#include "HVXAgent/store/router/ClassAOverCEncryption.h"

#include <optional>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::store::router {
namespace {

// Class A traffic is protected under the paired device's class A key, with this device's
// identity, at urgent priority whatever the message's.
constexpr int64_t kEncryptionType = 1;
constexpr int64_t kEncryptionPriority = 300;

std::optional<hvx::Data> encrypt(const hvx::Data& payload, const std::string& device, const std::string& service,
                                 int64_t* error) {
  // Without the helpers nothing is written to `error`, so a caller that reads it must set it
  // beforehand.
  std::shared_ptr<HVXEncryptionHelpers> helpers = HVXEncryptionHelpers::sharedInstance();
  if (!helpers) return std::nullopt;
  return helpers->encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
      payload, device, service, kHVXDataProtectionClassA, kEncryptionType, kEncryptionPriority, error);
}

}  // namespace

bool encryptPayloadClassAOverC(HVXSendParameters& parameters, const std::string& deviceUniqueID,
                               const std::string& serviceName, int64_t* error) {
  if (std::optional<hvx::ValueDictionary> dictionary = parameters.protobuf()) {
    HVXProtobuf protobuf = HVXProtobuf::initWithDictionary(*dictionary);
    // A protobuf without data is sealed as empty data, not refused.
    std::optional<hvx::Data> sealed = encrypt(protobuf.data().value_or(hvx::Data()), deviceUniqueID, serviceName, error);
    if (!sealed) return false;
    protobuf.setData(std::move(sealed));
    parameters.setProtobuf(protobuf.dictionaryRepresentation());
    return true;
  }
  if (std::optional<hvx::Data> data = parameters.data()) {
    std::optional<hvx::Data> sealed = encrypt(*data, deviceUniqueID, serviceName, error);
    if (!sealed) return false;
    parameters.setData(std::move(sealed));
    return true;
  }
  // A missing dictionary is encoded as an empty one. A failed encoding ends like a failed
  // encryption, but leaves `error` untouched.
  std::optional<hvx::Data> encoded = QJEncodeDictionary(parameters.message().value_or(hvx::ValueDictionary()));
  std::optional<hvx::Data> sealed = encoded ? encrypt(*encoded, deviceUniqueID, serviceName, error) : std::nullopt;
  if (!sealed) return false;
  parameters.setData(std::move(sealed));
  // The readable dictionary must not stay beside its ciphertext.
  parameters.setMessage(std::nullopt);
  return true;
}

}  // namespace hvx::store::router
