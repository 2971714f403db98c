/*
 * Builds one frame from a message, returning nothing and a reason at the first check that fails.
 * The body is encoded before the header is filled in, because the header states the encoded
 * length. Descriptors are only counted and matched against the uids here.
 */
#include "platform/ipc/FrameEncoder.h"

#include "platform/ipc/DescriptorReferences.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace platform {

std::optional<hvx::Data> FrameEncoder::encode(const IpcMessage& message, std::string* error) {
  if (message.descriptorCount() > IpcLimits::kMaxDescriptorsPerFrame) {
    if (error) *error = "more than 8 descriptors in one message";
    return std::nullopt;
  }
  const hvx::Value body(message.body());
  if (!checkDescriptorReferences(body, message.descriptorCount(), error)) return std::nullopt;
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(body);
  if (!encoded) {
    if (error) *error = "body cannot be encoded: " + encoded.error;
    return std::nullopt;
  }
  if (encoded.bytes->size() > IpcLimits::kMaxBodyLength) {
    if (error) *error = "body longer than 8 MiB";
    return std::nullopt;
  }
  FrameHeader header;
  // The size was held to 8 MiB above, so narrowing it to 32 bits loses nothing.
  header.bodyLength = static_cast<uint32_t>(encoded.bytes->size());
  header.kind = message.kind();
  header.messageId = message.messageId();
  header.replyTo = message.replyTo();
  hvx::Data frame;
  frame.reserve(IpcLimits::kHeaderLength + encoded.bytes->size());
  header.appendTo(frame);
  // The receiver's checks, applied before anything is sent.
  if (!FrameHeader::parse(frame, error)) return std::nullopt;
  // Appended only after the parse, which accepts exactly the 24 header bytes and would refuse a
  // buffer that already held the body.
  frame.insert(frame.end(), encoded.bytes->begin(), encoded.bytes->end());
  return frame;
}

}  // namespace platform
