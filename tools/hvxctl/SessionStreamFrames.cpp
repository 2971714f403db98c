/*
 * Puts a two-byte length before a datagram for sending and cuts received bytes back into datagrams
 * by it.
 */
#include "tools/hvxctl/SessionStreamFrames.h"

namespace hvxctl {

std::optional<std::string> sessionStreamFrame(const std::string& datagram) {
  if (datagram.size() > kSessionStreamFrameMaxBytes) return std::nullopt;
  std::string frame;
  frame.reserve(2 + datagram.size());
  // High byte first: 300 bytes give 0x01, 0x2c.
  frame.push_back(static_cast<char>((datagram.size() >> 8) & 0xff));
  frame.push_back(static_cast<char>(datagram.size() & 0xff));
  frame += datagram;
  return frame;
}

std::optional<std::string> SessionStreamFrameReader::next() {
  if (pending_.size() < 2) return std::nullopt;
  // Without the unsigned casts a length byte above 0x7f could turn negative.
  const size_t length = (size_t{static_cast<unsigned char>(pending_[0])} << 8) | static_cast<unsigned char>(pending_[1]);
  if (pending_.size() < 2 + length) return std::nullopt;
  std::string datagram = pending_.substr(2, length);
  pending_.erase(0, 2 + length);
  return datagram;
}

}  // namespace hvxctl
