#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/framing/LengthPrefixedFrames.h"
#include "platform/radio/wire/RadioMessages.h"

namespace platform::radio {

// Cuts a device connection's byte stream into messages (docs/formats.md, "Radio simulator").
// A length of 0 or above RadioWireLimits::kMaxBodyLength, a body that is not a binary
// property-list dictionary, a descriptor where none may come, more than kMaxHeldDescriptors
// descriptors waiting, or a frame naming a descriptor that has not arrived make the stream
// malformed: the owner closes the connection. A dictionary that does not decode as a message
// is only `undecodable`: the owner answers it and reads on. Never reads past what it was given.
// One thread at a time.
class RadioMessageReader {
 public:
  enum class Status { needMore, message, undecodable, malformed };

  // `acceptsDescriptors`: a device's reader takes the descriptors of PipeConnected; the
  // simulator's reader of devices takes none (any descriptor is malformed).
  explicit RadioMessageReader(bool acceptsDescriptors) : acceptsDescriptors_(acceptsDescriptors) {}

  // Adds bytes read from the connection and the descriptors that came with them (taken over:
  // closed when refused or never claimed). Ignored, and the descriptors closed, once malformed.
  void append(std::span<const uint8_t> bytes, std::vector<hvx::UniqueFd> descriptors = {});

  // Success: `message` with the next message in `message` and, for one that carries a
  // descriptor, that descriptor in `descriptor` (the oldest held). needMore while no whole
  // frame is held. `undecodable` with the reason in `error` (and the request's op in `op` when
  // it had a string one): the frame is consumed. Failure: malformed with the reason; every later
  // call says the same.
  Status next(RadioMessage& message, hvx::UniqueFd& descriptor, std::string* error = nullptr,
              std::string* op = nullptr);

  bool malformed() const { return frames_.malformed(); }
  size_t bufferedBytes() const { return frames_.bufferedBytes(); }
  size_t heldDescriptors() const { return descriptors_.size(); }

 private:
  Status refuse(std::string reason, std::string* error);

  bool acceptsDescriptors_;
  LengthPrefixedFrameReader frames_{RadioWireLimits::kMaxBodyLength};
  std::deque<hvx::UniqueFd> descriptors_;
};

}  // namespace platform::radio
