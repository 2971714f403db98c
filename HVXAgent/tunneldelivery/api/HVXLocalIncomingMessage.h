#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"

// One message the paired device sent, as the delivery controller reports it to its delegate:
// what the four receive callbacks carry, in one value so that the daemon can hand it on.
struct HVXLocalIncomingMessage {
  enum class Kind {
    protobuf,     // a protocol buffer (`protobuf`)
    data,         // raw data (`payload`)
    message,      // an encoded dictionary (`payload`)
    appLevelAck,  // an application-level acknowledgement: no payload, no command
  };

  Kind kind = Kind::data;
  std::optional<HVXProtobuf> protobuf;
  std::optional<hvx::Data> payload;
  std::string topic;
  std::optional<int64_t> command;
  std::optional<std::string> deviceID;
  std::optional<std::string> btUUID;
  // The link sequence number of the sender (the controller's message ID).
  std::optional<int64_t> messageID;
  bool wantsAppAck = false;
  bool expectsPeerResponse = false;
  std::optional<std::string> peerResponseIdentifier;
  std::optional<std::string> messageUUID;
  int64_t priority = 0;  // 100, 200 or 300
  bool isCompressed = false;
  // The connection it came over: 2 the cloud connection, other values a local one.
  int64_t connectionType = 0;
};
