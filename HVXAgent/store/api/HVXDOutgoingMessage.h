#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

// One stored outgoing message as the message store reads it back from its table. It is never
// written back: changing a property changes nothing stored. Every property is read and set
// under the object's lock (atomic); combineWithMessage and copySendParameters are serialised
// by a second lock of the object. Built on the store's worker, used on any thread.
class HVXDOutgoingMessage {
 public:
  using Strings = std::vector<std::string>;
  using Ref = std::shared_ptr<HVXDOutgoingMessage>;

  // Every property but combinedMessages, in the order of the designated initialiser.
  struct Properties {
    std::optional<hvx::ValueDictionary> message;
    std::optional<hvx::Data> data;
    std::optional<hvx::ValueDictionary> protobuf;
    std::optional<std::string> fromID;
    std::optional<Strings> destinations;
    std::optional<std::string> accountGUID;
    bool useDictAsTopLevel = false;
    std::optional<hvx::Data> dataToEncrypt;
    bool encryptPayload = false;
    bool compressPayload = false;
    bool wantsResponse = false;
    std::optional<hvx::Date> expirationDate;
    bool enforceRemoteTimeouts = false;
    std::optional<int64_t> command;
    bool wantsDeliveryStatus = false;
    std::optional<hvx::ValueDictionary> deliveryStatusContext;
    std::optional<hvx::Data> messageUUID;
    int64_t priority = 0;
    std::optional<std::string> guid;
    std::optional<std::string> alternateGUID;
    std::optional<std::string> identifier;
    bool forcedLocal = false;
    std::optional<std::string> peerResponseIdentifier;
    bool expectsPeerResponse = false;
    bool wantsAppAck = false;
    bool fireAndForget = false;
    bool nonWaking = false;
    std::optional<uint64_t> storedSize;
    std::optional<Strings> cadenzIdentifiersOverride;
    bool bypassCadenz = false;
    std::optional<std::string> mainAccountGuid;
    std::optional<std::string> localDestinationDeviceUUID;
    std::optional<hvx::Date> enqueuedDate;
    std::optional<int64_t> messageType;
    bool alwaysSkipSelf = false;
    std::optional<std::string> queueOneIdentifier;

    friend bool operator==(const Properties&, const Properties&) = default;
  };

  // The designated initialiser: every property as given (any may be absent); combinedMessages
  // starts absent. Never null.
  static Ref create(Properties properties);
  explicit HVXDOutgoingMessage(Properties properties) : properties_(std::move(properties)) {}
  HVXDOutgoingMessage(const HVXDOutgoingMessage&) = delete;
  HVXDOutgoingMessage& operator=(const HVXDOutgoingMessage&) = delete;

  // A copy of every property at once.
  Properties properties() const;

  // Whether `other` is a duplicate that may ride on this message: only command-227 messages of
  // priority 100 or 200 with a plain dictionary body and the same sender, destinations, account
  // and options. Takes no lock of its own; reads both objects' properties one by one.
  bool canCombineWithMessage(const Ref& other) const;
  // Appends `other` (absent: nothing) to combinedMessages, without checking it.
  void combineWithMessage(const Ref& other);
  // New send parameters for resending this message; guid, storedSize, enqueuedDate and
  // combinedMessages are not copied. An expiration date becomes the timeout from now (negative
  // once passed).
  HVXSendParameters copySendParameters() const;

  // Absent until the first combine; in the order absorbed.
  std::optional<std::vector<Ref>> combinedMessages() const;

#define HVX_OUTGOING_PROPERTY(Type, name, Setter)                      \
  Type name() const { return read(&Properties::name); }                \
  void Setter(Type value) { write(&Properties::name, std::move(value)); }
  HVX_OUTGOING_PROPERTY(std::optional<hvx::ValueDictionary>, message, setMessage)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::Data>, data, setData)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::ValueDictionary>, protobuf, setProtobuf)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, fromID, setFromID)
  HVX_OUTGOING_PROPERTY(std::optional<Strings>, destinations, setDestinations)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, accountGUID, setAccountGUID)
  HVX_OUTGOING_PROPERTY(bool, useDictAsTopLevel, setUseDictAsTopLevel)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::Data>, dataToEncrypt, setDataToEncrypt)
  HVX_OUTGOING_PROPERTY(bool, encryptPayload, setEncryptPayload)
  HVX_OUTGOING_PROPERTY(bool, compressPayload, setCompressPayload)
  HVX_OUTGOING_PROPERTY(bool, wantsResponse, setWantsResponse)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::Date>, expirationDate, setExpirationDate)
  HVX_OUTGOING_PROPERTY(bool, enforceRemoteTimeouts, setEnforceRemoteTimeouts)
  HVX_OUTGOING_PROPERTY(std::optional<int64_t>, command, setCommand)
  HVX_OUTGOING_PROPERTY(bool, wantsDeliveryStatus, setWantsDeliveryStatus)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::ValueDictionary>, deliveryStatusContext, setDeliveryStatusContext)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::Data>, messageUUID, setMessageUUID)
  HVX_OUTGOING_PROPERTY(int64_t, priority, setPriority)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, guid, setGuid)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, alternateGUID, setAlternateGUID)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, identifier, setIdentifier)
  HVX_OUTGOING_PROPERTY(bool, forcedLocal, setForcedLocal)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, peerResponseIdentifier, setPeerResponseIdentifier)
  HVX_OUTGOING_PROPERTY(bool, expectsPeerResponse, setExpectsPeerResponse)
  HVX_OUTGOING_PROPERTY(bool, wantsAppAck, setWantsAppAck)
  HVX_OUTGOING_PROPERTY(bool, fireAndForget, setFireAndForget)
  HVX_OUTGOING_PROPERTY(bool, nonWaking, setNonWaking)
  HVX_OUTGOING_PROPERTY(std::optional<uint64_t>, storedSize, setStoredSize)
  HVX_OUTGOING_PROPERTY(std::optional<Strings>, cadenzIdentifiersOverride, setCadenzIdentifiersOverride)
  HVX_OUTGOING_PROPERTY(bool, bypassCadenz, setBypassCadenz)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, mainAccountGuid, setMainAccountGuid)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, localDestinationDeviceUUID, setLocalDestinationDeviceUUID)
  HVX_OUTGOING_PROPERTY(std::optional<hvx::Date>, enqueuedDate, setEnqueuedDate)
  HVX_OUTGOING_PROPERTY(std::optional<int64_t>, messageType, setMessageType)
  HVX_OUTGOING_PROPERTY(bool, alwaysSkipSelf, setAlwaysSkipSelf)
  HVX_OUTGOING_PROPERTY(std::optional<std::string>, queueOneIdentifier, setQueueOneIdentifier)
#undef HVX_OUTGOING_PROPERTY

 private:
  template <typename T>
  T read(T Properties::*member) const {
    std::lock_guard<std::mutex> guard(propertyMutex_);
    return properties_.*member;
  }
  template <typename T>
  void write(T Properties::*member, T value) {
    std::lock_guard<std::mutex> guard(propertyMutex_);
    properties_.*member = std::move(value);
  }

  mutable std::mutex propertyMutex_;  // each property's atomic read and write
  mutable std::mutex objectMutex_;    // combineWithMessage, copySendParameters
  Properties properties_;
  std::optional<std::vector<Ref>> combinedMessages_;  // under propertyMutex_
};
