#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

// One send request as the client framework describes it and the pipeline, the message store
// and the send path read and rewrite it. It is built from the dictionary a client sends
// (initWithDictionary), made empty (the constructor), copied (a value: copying copies) and turned
// back into that dictionary (dictionaryRepresentation); a dictionary survives the round trip
// whole. The dictionary's keys are the property names below (docs/formats.md, "Send
// parameters"); unknown keys are dropped, and a value of the wrong kind counts as absent.
//
// Not locked: a send request moves from queue to queue, used by one at a time.
class HVXSendParameters {
 public:
  using Strings = std::vector<std::string>;

  // The priority of a request that names none: the default priority.
  static constexpr int64_t kDefaultPriority = 200;

  HVXSendParameters() = default;
  // Every known key whose value has the property's kind. A "timeout" also sets the expiration
  // date (now plus the timeout) unless the dictionary gives "expirationDate" too.
  static HVXSendParameters initWithDictionary(const hvx::ValueDictionary& dictionary);
  // Every property that is set (flags only when true), under its name.
  hvx::ValueDictionary dictionaryRepresentation() const;
  HVXSendParameters copy() const { return *this; }

  friend bool operator==(const HVXSendParameters& a, const HVXSendParameters& b) {
    return hvx::Value(a.values_) == hvx::Value(b.values_);
  }

  // ---- payload ----
  std::optional<hvx::ValueDictionary> message() const { return readDictionary("message"); }
  void setMessage(const std::optional<hvx::ValueDictionary>& value) { put("message", value); }
  std::optional<hvx::Data> data() const { return readData("data"); }
  void setData(const std::optional<hvx::Data>& value) { put("data", value); }
  // The dictionary form of an HVXProtobuf.
  std::optional<hvx::ValueDictionary> protobuf() const { return readDictionary("protobuf"); }
  void setProtobuf(const std::optional<hvx::ValueDictionary>& value) { put("protobuf", value); }
  // Message dictionaries sent together.
  std::optional<hvx::Value::Array> bulkedPayload() const { return readArray("bulkedPayload"); }
  void setBulkedPayload(const std::optional<hvx::Value::Array>& value) { put("bulkedPayload", value); }
  std::optional<hvx::Data> dataToEncrypt() const { return readData("dataToEncrypt"); }
  void setDataToEncrypt(const std::optional<hvx::Data>& value) { put("dataToEncrypt", value); }
  bool useDictAsTopLevel() const { return flag("useDictAsTopLevel"); }
  void setUseDictAsTopLevel(bool value) { setFlag("useDictAsTopLevel", value); }
  bool encryptPayload() const { return flag("encryptPayload"); }
  void setEncryptPayload(bool value) { setFlag("encryptPayload", value); }
  bool forceEncryptionOff() const { return flag("forceEncryptionOff"); }
  void setForceEncryptionOff(bool value) { setFlag("forceEncryptionOff", value); }
  bool compressPayload() const { return flag("compressPayload"); }
  void setCompressPayload(bool value) { setFlag("compressPayload", value); }
  bool compressed() const { return flag("compressed"); }
  void setCompressed(bool value) { setFlag("compressed", value); }
  bool bypassSizeCheck() const { return flag("bypassSizeCheck"); }
  void setBypassSizeCheck(bool value) { setFlag("bypassSizeCheck", value); }
  bool domovaPayload() const { return flag("domovaPayload"); }
  void setDomovaPayload(bool value) { setFlag("domovaPayload", value); }
  std::optional<std::string> resourcePath() const { return readString("resourcePath"); }
  void setResourcePath(const std::optional<std::string>& value) { put("resourcePath", value); }
  std::optional<hvx::ValueDictionary> resourceMetadata() const { return readDictionary("resourceMetadata"); }
  void setResourceMetadata(const std::optional<hvx::ValueDictionary>& value) { put("resourceMetadata", value); }

  // ---- sender, destinations and accounts ----
  std::optional<std::string> fromID() const { return readString("fromID"); }
  void setFromID(const std::optional<std::string>& value) { put("fromID", value); }
  std::optional<std::string> originalfromID() const { return readString("originalfromID"); }
  void setOriginalfromID(const std::optional<std::string>& value) { put("originalfromID", value); }
  std::optional<Strings> destinations() const { return readStrings("destinations"); }
  void setDestinations(const std::optional<Strings>& value) { putStrings("destinations", value); }
  std::optional<std::string> accountUUID() const { return readString("accountUUID"); }
  void setAccountUUID(const std::optional<std::string>& value) { put("accountUUID", value); }
  std::optional<std::string> mainAccountUUID() const { return readString("mainAccountUUID"); }
  void setMainAccountUUID(const std::optional<std::string>& value) { put("mainAccountUUID", value); }
  std::optional<std::string> subService() const { return readString("subService"); }
  void setSubService(const std::optional<std::string>& value) { put("subService", value); }
  std::optional<std::string> subServiceAccountUUID() const { return readString("subServiceAccountUUID"); }
  void setSubServiceAccountUUID(const std::optional<std::string>& value) { put("subServiceAccountUUID", value); }
  bool disableAliasValidation() const { return flag("disableAliasValidation"); }
  void setDisableAliasValidation(bool value) { setFlag("disableAliasValidation", value); }
  std::optional<std::string> localDestinationDeviceUUID() const { return readString("localDestinationDeviceUUID"); }
  void setLocalDestinationDeviceUUID(const std::optional<std::string>& value) {
    put("localDestinationDeviceUUID", value);
  }
  // An accessory destination's access token.
  std::optional<hvx::Data> accessToken() const { return readData("accessToken"); }
  void setAccessToken(const std::optional<hvx::Data>& value) { put("accessToken", value); }
  bool alwaysSkipSelf() const { return flag("alwaysSkipSelf"); }
  void setAlwaysSkipSelf(bool value) { setFlag("alwaysSkipSelf", value); }
  std::optional<std::string> sessionID() const { return readString("sessionID"); }
  void setSessionID(const std::optional<std::string>& value) { put("sessionID", value); }

  // ---- identity of the request ----
  std::optional<std::string> identifier() const { return readString("identifier"); }
  void setIdentifier(const std::optional<std::string>& value) { put("identifier", value); }
  // The message's UUID, its 16 bytes (other lengths count as absent when read from a dictionary).
  std::optional<hvx::Data> messageUUID() const { return readData("messageUUID"); }
  void setMessageUUID(const std::optional<hvx::Data>& value) { put("messageUUID", value); }
  std::optional<std::string> alternateCallbackID() const { return readString("alternateCallbackID"); }
  void setAlternateCallbackID(const std::optional<std::string>& value) { put("alternateCallbackID", value); }
  std::optional<std::string> queueOneIdentifier() const { return readString("queueOneIdentifier"); }
  void setQueueOneIdentifier(const std::optional<std::string>& value) { put("queueOneIdentifier", value); }
  std::optional<std::string> peerResponseIdentifier() const { return readString("peerResponseIdentifier"); }
  void setPeerResponseIdentifier(const std::optional<std::string>& value) { put("peerResponseIdentifier", value); }

  // ---- how it travels ----
  std::optional<int64_t> command() const { return readInteger("command"); }
  void setCommand(const std::optional<int64_t>& value) { put("command", value); }
  // 100, 200 or 300 once the client entry has checked it; kDefaultPriority when none was given.
  int64_t priority() const { return readInteger("priority").value_or(kDefaultPriority); }
  void setPriority(int64_t value) { put("priority", std::optional<int64_t>(value)); }
  std::optional<int64_t> messageType() const { return readInteger("messageType"); }
  void setMessageType(const std::optional<int64_t>& value) { put("messageType", value); }
  // Seconds the message may take; setting it also sets expirationDate to now plus the timeout
  // (none clears both).
  std::optional<double> timeout() const { return readNumber("timeout"); }
  void setTimeout(const std::optional<double>& seconds);
  std::optional<hvx::Date> expirationDate() const { return readDate("expirationDate"); }
  void setExpirationDate(const std::optional<hvx::Date>& value) { put("expirationDate", value); }
  bool enforceRemoteTimeouts() const { return flag("enforceRemoteTimeouts"); }
  void setEnforceRemoteTimeouts(bool value) { setFlag("enforceRemoteTimeouts", value); }
  bool wantsResponse() const { return flag("wantsResponse"); }
  void setWantsResponse(bool value) { setFlag("wantsResponse", value); }
  bool fireAndForget() const { return flag("fireAndForget"); }
  void setFireAndForget(bool value) { setFlag("fireAndForget", value); }
  bool nonWaking() const { return flag("nonWaking"); }
  void setNonWaking(bool value) { setFlag("nonWaking", value); }
  bool localDelivery() const { return flag("localDelivery"); }
  void setLocalDelivery(bool value) { setFlag("localDelivery", value); }
  bool allowCloudDelivery() const { return flag("allowCloudDelivery"); }
  void setAllowCloudDelivery(bool value) { setFlag("allowCloudDelivery", value); }
  bool requireBluetooth() const { return flag("requireBluetooth"); }
  void setRequireBluetooth(bool value) { setFlag("requireBluetooth", value); }
  bool bypassStorage() const { return flag("bypassStorage"); }
  void setBypassStorage(bool value) { setFlag("bypassStorage", value); }
  // A client's resend of a message after the daemon restarted: the store drops it while the
  // message is still kept.
  bool daemonDeathResend() const { return flag("daemonDeathResend"); }
  void setDaemonDeathResend(bool value) { setFlag("daemonDeathResend", value); }
  bool isProxiedOutgoingMessage() const { return flag("isProxiedOutgoingMessage"); }
  void setIsProxiedOutgoingMessage(bool value) { setFlag("isProxiedOutgoingMessage", value); }
  bool fakeMessage() const { return flag("fakeMessage"); }
  void setFakeMessage(bool value) { setFlag("fakeMessage", value); }

  // ---- receipts and answers ----
  bool wantsDeliveryStatus() const { return flag("wantsDeliveryStatus"); }
  void setWantsDeliveryStatus(bool value) { setFlag("wantsDeliveryStatus", value); }
  std::optional<hvx::ValueDictionary> deliveryStatusContext() const { return readDictionary("deliveryStatusContext"); }
  void setDeliveryStatusContext(const std::optional<hvx::ValueDictionary>& value) {
    put("deliveryStatusContext", value);
  }
  bool expectsPeerResponse() const { return flag("expectsPeerResponse"); }
  void setExpectsPeerResponse(bool value) { setFlag("expectsPeerResponse", value); }
  bool wantsAppAck() const { return flag("wantsAppAck"); }
  void setWantsAppAck(bool value) { setFlag("wantsAppAck", value); }

  // ---- admission and registration-property filters ----
  std::optional<Strings> cadenzIdentifiersOverride() const { return readStrings("cadenzIdentifiersOverride"); }
  void setCadenzIdentifiersOverride(const std::optional<Strings>& value) {
    putStrings("cadenzIdentifiersOverride", value);
  }
  bool bypassCadenz() const { return flag("bypassCadenz"); }
  void setBypassCadenz(bool value) { setFlag("bypassCadenz", value); }
  std::optional<Strings> interestingRegistrationProperties() const {
    return readStrings("interestingRegistrationProperties");
  }
  void setInterestingRegistrationProperties(const std::optional<Strings>& value) {
    putStrings("interestingRegistrationProperties", value);
  }
  std::optional<Strings> requireAllRegistrationProperties() const {
    return readStrings("requireAllRegistrationProperties");
  }
  void setRequireAllRegistrationProperties(const std::optional<Strings>& value) {
    putStrings("requireAllRegistrationProperties", value);
  }
  std::optional<Strings> requireLackOfRegistrationProperties() const {
    return readStrings("requireLackOfRegistrationProperties");
  }
  void setRequireLackOfRegistrationProperties(const std::optional<Strings>& value) {
    putStrings("requireLackOfRegistrationProperties", value);
  }

 private:
  std::optional<std::string> readString(std::string_view key) const { return read<std::string>(key); }
  std::optional<hvx::Data> readData(std::string_view key) const { return read<hvx::Data>(key); }
  std::optional<hvx::ValueDictionary> readDictionary(std::string_view key) const {
    return read<hvx::ValueDictionary>(key);
  }
  std::optional<hvx::Value::Array> readArray(std::string_view key) const { return read<hvx::Value::Array>(key); }
  std::optional<int64_t> readInteger(std::string_view key) const { return read<int64_t>(key); }
  std::optional<double> readNumber(std::string_view key) const { return read<double>(key); }
  std::optional<hvx::Date> readDate(std::string_view key) const { return read<hvx::Date>(key); }
  std::optional<Strings> readStrings(std::string_view key) const;
  bool flag(std::string_view key) const { return read<bool>(key).value_or(false); }

  template <class T>
  std::optional<T> read(std::string_view key) const {
    const hvx::Value* found = values_.find(key);
    return found ? found->as<T>() : std::nullopt;
  }
  template <class T>
  void put(std::string_view key, const std::optional<T>& value) {
    if (value) {
      values_.set(std::string(key), hvx::Value(*value));
    } else {
      values_.erase(key);
    }
  }
  void putStrings(std::string_view key, const std::optional<Strings>& value);
  void setFlag(std::string_view key, bool value);

  // Every set property under its name, each of its property's kind.
  hvx::ValueDictionary values_;
};
