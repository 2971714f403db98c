/*
 * Stores a message's descriptors in a vector whose indexes are the uids held in the body. Taking a
 * descriptor empties its slot without erasing it, so the uids of the others keep their meaning.
 */
#include "platform/ipc/IpcMessage.h"

#include <fcntl.h>

namespace platform {

hvx::Uid IpcMessage::addDescriptor(hvx::UniqueFd fd) {
  descriptors_.push_back(std::move(fd));
  // The index of the slot just filled: the first descriptor gets uid 0, the second uid 1.
  return hvx::Uid{descriptors_.size() - 1};
}

int IpcMessage::descriptor(hvx::Uid uid) const {
  if (uid.value >= descriptors_.size()) return -1;
  return descriptors_[uid.value].get();
}

hvx::UniqueFd IpcMessage::takeDescriptor(hvx::Uid uid) {
  if (uid.value >= descriptors_.size()) return {};
  return std::move(descriptors_[uid.value]);
}

int IpcMessage::descriptorForKey(std::string_view key) const {
  std::optional<hvx::Uid> uid = body_.find(key) ? body_.find(key)->uidValue() : std::nullopt;
  return uid ? descriptor(*uid) : -1;
}

std::optional<IpcMessage> IpcMessage::copyOf(const IpcMessage& message) {
  IpcMessage copy(message.body_, message.kind_);
  copy.messageId_ = message.messageId_;
  copy.replyTo_ = message.replyTo_;
  for (const hvx::UniqueFd& fd : message.descriptors_) {
    // A slot emptied by takeDescriptor fails the whole copy; skipping it would shift every later
    // uid.
    if (!fd.valid()) return std::nullopt;
    hvx::UniqueFd duplicate(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) return std::nullopt;
    copy.descriptors_.push_back(std::move(duplicate));
  }
  return copy;
}

}  // namespace platform
