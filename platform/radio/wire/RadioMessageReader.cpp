/*
 * Pairs two inputs that arrive together, a byte stream and a queue of descriptors. append() stores
 * both, and next() takes one frame, decodes its property list, turns that into a message and hands
 * over the oldest descriptor if the message names one. The malformed state lives in the frame
 * reader, so both methods consult it there.
 */
#include "platform/radio/wire/RadioMessageReader.h"

#include "platform/plist/PlistDictionaryDecoder.h"

namespace platform::radio {

void RadioMessageReader::append(std::span<const uint8_t> bytes, std::vector<hvx::UniqueFd> descriptors) {
  if (frames_.malformed()) return;  // the descriptors close here
  // Descriptors are judged before the bytes are stored, so bytes that came with a refused
  // descriptor are never buffered.
  if (!descriptors.empty()) {
    if (!acceptsDescriptors_) {
      std::string ignored;
      refuse("a descriptor came where none may", &ignored);
      return;
    }
    for (hvx::UniqueFd& descriptor : descriptors) descriptors_.push_back(std::move(descriptor));
    // Checked after queueing: with 6 held and 3 arriving the count is 9, above 8, and refuse()
    // drops all nine.
    if (descriptors_.size() > RadioWireLimits::kMaxHeldDescriptors) {
      std::string ignored;
      refuse("more than " + std::to_string(RadioWireLimits::kMaxHeldDescriptors) + " descriptors wait for their frames",
             &ignored);
      return;
    }
  }
  frames_.append(bytes);
}

// Every fault found outside the frame reader passes through here, so held descriptors are released
// and the stream is marked in one step.
RadioMessageReader::Status RadioMessageReader::refuse(std::string reason, std::string* error) {
  descriptors_.clear();
  frames_.refuse(std::move(reason), error);
  return Status::malformed;
}

RadioMessageReader::Status RadioMessageReader::next(RadioMessage& message, hvx::UniqueFd& descriptor,
                                                    std::string* error, std::string* op) {
  std::span<const uint8_t> body;
  switch (frames_.next(body, error)) {
    case LengthPrefixedFrameReader::Status::needMore:
      return Status::needMore;
    case LengthPrefixedFrameReader::Status::malformed:
      descriptors_.clear();
      return Status::malformed;
    case LengthPrefixedFrameReader::Status::frame:
      break;
  }
  hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(body);
  // A body that is no dictionary ends the stream, whereas a dictionary that is no message, below,
  // costs only its own frame.
  if (!decoded) return refuse(std::move(decoded.error), error);
  std::string reason;
  std::optional<RadioMessage> read = decodeRadioMessage(*decoded.dictionary, &reason);
  if (!read) {
    // The op is cut to kMaxStringLength, the most the decoder accepts in a string field such as
    // the requestOp of an error answer.
    if (op) {
      const hvx::Value* name = decoded.dictionary->find("op");
      const std::string* text = name ? name->stringValue() : nullptr;
      *op = text ? text->substr(0, RadioWireLimits::kMaxStringLength) : std::string();
    }
    if (error) *error = std::move(reason);
    return Status::undecodable;
  }
  if (radioMessageCarriesDescriptor(*read)) {
    // Tested before `message` is written, so a refused frame leaves the caller's message as it
    // was.
    if (descriptors_.empty()) return refuse(radioMessageOp(*read) + " names a descriptor that did not come", error);
    descriptor = std::move(descriptors_.front());
    descriptors_.pop_front();
  }
  message = std::move(*read);
  return Status::message;
}

}  // namespace platform::radio
