#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace hvxctl {

// Datagrams on a stream socket (a session socket of the reliable transport): each one goes as
// a two-byte big-endian length and its bytes, so that the reader finds its bounds again however
// the stream cut or joined what was written.
inline constexpr size_t kSessionStreamFrameMaxBytes = 0xffff;

// The frame of `datagram`, or none when it is longer than a frame can say.
std::optional<std::string> sessionStreamFrame(const std::string& datagram);

// Reads the datagrams back out of what arrives on the stream, in order.
class SessionStreamFrameReader {
 public:
  // Takes in `size` bytes just read.
  void append(const char* bytes, size_t size) { pending_.append(bytes, size); }
  // The next whole datagram, or none until more bytes arrive.
  std::optional<std::string> next();
  // Bytes of a datagram begun and not yet whole (left over when the stream ends).
  size_t pendingBytes() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace hvxctl
