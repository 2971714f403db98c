#include "platform/control/ControlFrame.h"

#include "platform/control/ControlProtocol.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace platform {

std::optional<hvx::Data> ControlFrame::encode(const hvx::ValueDictionary& dictionary, std::string* error) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(dictionary));
  if (!encoded) {
    if (error) *error = encoded.error;
    return std::nullopt;
  }
  const hvx::Data& body = *encoded.bytes;
  if (body.size() > ControlProtocol::kMaxFrameBodyBytes) {
    if (error) *error = "frame of " + std::to_string(body.size()) + " bytes is above the limit";
    return std::nullopt;
  }
  const auto length = static_cast<uint32_t>(body.size());
  hvx::Data frame;
  frame.reserve(ControlProtocol::kHeaderBytes + body.size());
  frame.push_back(static_cast<uint8_t>(length >> 24));
  frame.push_back(static_cast<uint8_t>(length >> 16));
  frame.push_back(static_cast<uint8_t>(length >> 8));
  frame.push_back(static_cast<uint8_t>(length));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

std::optional<hvx::ValueDictionary> ControlFrame::decodeBody(std::span<const uint8_t> body, std::string* error) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(body);
  if (!decoded) {
    if (error) *error = decoded.error;
    return std::nullopt;
  }
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    if (error) *error = std::string("the body is a ") + hvx::Value::kindName(decoded.value->kind()) + ", not a dictionary";
    return std::nullopt;
  }
  return *dictionary;
}

}  // namespace platform
