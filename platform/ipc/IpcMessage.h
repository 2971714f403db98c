#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/FrameHeader.h"
#include "platform/value/Uid.h"
#include "platform/value/Value.h"

namespace platform {

// One dictionary of the IPC message service with the descriptors it carries. A descriptor
// travels as a uid in the body that indexes `descriptors`; every descriptor must be named by
// some uid. Move-only (it owns descriptors).
//
// A received message has its kind and ids set by the frame it came in. For a message to send,
// the kind says what the frame is (send() and sendWithReply() take message or event; replies
// come from QLBraskCreateReply) and the ids are filled in when it is sent.
class IpcMessage {
 public:
  IpcMessage() = default;
  explicit IpcMessage(hvx::ValueDictionary body, FrameKind kind = FrameKind::message)
      : kind_(kind), body_(std::move(body)) {}
  IpcMessage(IpcMessage&&) noexcept = default;
  IpcMessage& operator=(IpcMessage&&) noexcept = default;

  FrameKind kind() const { return kind_; }
  void setKind(FrameKind kind) { kind_ = kind; }
  uint64_t messageId() const { return messageId_; }
  void setMessageId(uint64_t id) { messageId_ = id; }
  uint64_t replyTo() const { return replyTo_; }
  void setReplyTo(uint64_t id) { replyTo_ = id; }

  const hvx::ValueDictionary& body() const { return body_; }
  hvx::ValueDictionary& body() { return body_; }

  // Takes ownership of `fd` and returns the uid to put in the body where it belongs.
  hvx::Uid addDescriptor(hvx::UniqueFd fd);
  size_t descriptorCount() const { return descriptors_.size(); }
  // The descriptor a uid names (still owned by the message), or -1 when the uid names none
  // or it was taken.
  int descriptor(hvx::Uid uid) const;
  // Takes the descriptor a uid names out of the message; empty when there is none.
  hvx::UniqueFd takeDescriptor(hvx::Uid uid);
  // The descriptor under `key` when the body holds a uid there; -1 otherwise.
  int descriptorForKey(std::string_view key) const;

  std::vector<hvx::UniqueFd>& descriptors() { return descriptors_; }
  const std::vector<hvx::UniqueFd>& descriptors() const { return descriptors_; }

  // A copy of the body; descriptors are duplicated (F_DUPFD_CLOEXEC). None when a duplicate
  // cannot be made. Used to send one message to several peers.
  static std::optional<IpcMessage> copyOf(const IpcMessage& message);

 private:
  FrameKind kind_ = FrameKind::message;
  uint64_t messageId_ = 0;
  uint64_t replyTo_ = 0;
  hvx::ValueDictionary body_;
  std::vector<hvx::UniqueFd> descriptors_;
};

}  // namespace platform
