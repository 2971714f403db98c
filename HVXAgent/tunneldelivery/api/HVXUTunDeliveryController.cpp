#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

#include <openssl/evp.h>

#include <utility>

#include "platform/runtime/Queue.h"

void HVXUTunDeliveryController::
    sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
        const std::optional<hvx::Data>&, const std::shared_ptr<HVXDService>&, const std::optional<HVXProtobuf>&,
        const std::optional<std::string>&, const std::optional<hvx::ValueDictionary>&, int64_t, uint32_t, bool, bool,
        const std::optional<std::string>&, const std::optional<hvx::Date>&, bool, bool, bool, bool, bool,
        const std::optional<std::string>&, const std::optional<std::string>&, const std::string&, const std::string&,
        std::optional<int64_t>, const std::optional<std::string>&,
        const std::map<std::string, hvx::ValueDictionary>& uriToDeviceID, bool,
        const std::optional<std::vector<std::string>>&, int64_t, FallbackBlock, DeviceCompletionBlock completionBlock) {
  if (!completionBlock) return;
  // Not paired: every device of the request fails once, as a controller without that peer
  // reports it.
  std::vector<std::optional<std::string>> deviceIDs;
  for (const auto& [destination, entry] : uriToDeviceID) {
    const hvx::Value* deviceID = entry.find("device-id");
    const std::string* text = deviceID ? deviceID->stringValue() : nullptr;
    deviceIDs.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
  }
  platform::Queue::main().async([completionBlock = std::move(completionBlock), deviceIDs = std::move(deviceIDs)] {
    for (const auto& deviceID : deviceIDs) completionBlock(1, deviceID);
  });
}

uint16_t HVXUTunDeliveryController::hashForString(const std::string& topic) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(topic.data(), topic.size(), digest, &length, EVP_md5(), nullptr) != 1 || length < 2) return 0;
  return static_cast<uint16_t>((digest[0] << 8) | digest[1]);
}
