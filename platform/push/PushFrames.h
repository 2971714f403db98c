#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// The frames of the push service, typed. Every frame body is a dictionary whose "kind" names
// the frame; docs/formats.md ("Push service") lists each kind's keys. Ids are integers above 0.
// Readers are strict: a missing key, a value of the wrong kind, a nonce, key, signature or
// token of the wrong length, an id of 0 or a topic list past its limits refuse the frame (and the
// connection); keys a frame does not name are ignored.

struct PushFrameKeys {
  // Keys of a push message (the dictionary a send carries and a device receives).
  static constexpr const char* kTargets = "dtl";      // fan-out entries, each with its own "t"
  static constexpr const char* kToken = "t";          // target token; on delivery the sender's
  static constexpr const char* kChunkNumber = "fcn";
  static constexpr const char* kFinalChunk = "flc";
  static constexpr const char* kCommand = "c";
  static constexpr const char* kServerTime = "e";     // when the server accepted it, ms since 1970
  static constexpr const char* kStorageFlags = "H";   // bit 1 from storage, bit 2 the last of a drain
};

struct PushTopicLimits {
  static constexpr size_t kMaxTopics = 1024;
  static constexpr size_t kMaxTopicLength = 255;  // bytes of UTF-8, at least 1
};

// ---- server to device ----
struct PushChallengeFrame {
  int64_t protocolVersion = 0;
  hvx::Data nonce;
};
struct PushWelcomeFrame {
  hvx::Data token;
  hvx::Data certificate;  // DER X.509, issued by the server's CA for the device's key and token
  int64_t maxMessageSize = 0;
  int64_t maxLargeMessageSize = 0;
};
struct PushRefusedFrame {
  int64_t code = 0;
  std::string reason;
};
struct PushAcceptedFrame {
  uint64_t id = 0;
};
struct PushResponseFrame {
  uint64_t id = 0;
  hvx::Data token;
  int64_t code = 0;
};
struct PushResultFrame {
  uint64_t id = 0;
  int64_t code = 0;
  // The server's own answer to a send it handles itself (a web-tunnel request's); none for others.
  std::optional<hvx::ValueDictionary> response = std::nullopt;
};
struct PushMessageFrame {  // kind "push"
  uint64_t id = 0;
  std::string topic;
  hvx::ValueDictionary message;
};
struct PushPendingFrame {
  std::string topic;
};
struct PushNothingStoredFrame {  // the server's answer 165
  std::string topic;
};
struct PushPongFrame {
  std::optional<int64_t> id;
};

// ---- device to server ----
struct PushHelloFrame {
  int64_t protocolVersion = 0;
  hvx::Data publicKey;
  hvx::Data signature;
  std::optional<hvx::Data> token;  // the token the device holds from an earlier welcome
};
struct PushTopicsFrame {
  std::vector<std::string> topics;
};
struct PushSendFrame {
  uint64_t id = 0;
  std::string topic;
  int64_t command = 0;
  hvx::ValueDictionary body;
  // The push-form headers of the message (values of any kind); none for messages without.
  std::optional<hvx::ValueDictionary> headers = std::nullopt;
};
struct PushAckFrame {
  uint64_t id = 0;
};
struct PushPingFrame {
  std::optional<int64_t> id;
};

using PushServerFrame = std::variant<PushChallengeFrame, PushWelcomeFrame, PushRefusedFrame, PushAcceptedFrame,
                                     PushResponseFrame, PushResultFrame, PushMessageFrame, PushPendingFrame,
                                     PushNothingStoredFrame, PushPongFrame>;
using PushClientFrame = std::variant<PushHelloFrame, PushTopicsFrame, PushSendFrame, PushAckFrame, PushPingFrame>;

// The body of a frame. Pure; any thread.
hvx::ValueDictionary pushFrameDictionary(const PushServerFrame& frame);
hvx::ValueDictionary pushFrameDictionary(const PushClientFrame& frame);

// The frame a body holds. Failure: none with a reason (an unknown or missing "kind", or a key
// the kind needs missing or wrong). Pure; any thread.
std::optional<PushServerFrame> decodePushServerFrame(const hvx::ValueDictionary& body, std::string* error = nullptr);
std::optional<PushClientFrame> decodePushClientFrame(const hvx::ValueDictionary& body, std::string* error = nullptr);

// The "kind" text of a frame, for logs.
const char* pushFrameKindName(const PushServerFrame& frame);
const char* pushFrameKindName(const PushClientFrame& frame);

}  // namespace platform
