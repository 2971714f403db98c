// Datagrams framed on a session's stream socket: the reader gives back each one whole and in
// order however the stream cut or joined the bytes written.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvxctl/SessionStreamFrames.h"

namespace {

std::string sessionFramesOf(const std::vector<std::string>& datagrams) {
  std::string stream;
  for (const std::string& datagram : datagrams) stream += hvxctl::sessionStreamFrame(datagram).value();
  return stream;
}

}  // namespace

TEST(SessionStreamFramesTest, TheDatagramsComeBackWholeAndInOrderHoweverTheStreamIsCut) {
  // An empty one, one whose length has a high byte (300) and the longest a frame can say.
  const std::vector<std::string> datagrams{"datagram 1", "", std::string(300, 'x'), "datagram 3",
                                           std::string(hvxctl::kSessionStreamFrameMaxBytes, 'y')};
  const std::string stream = sessionFramesOf(datagrams);
  // 1: byte by byte (a length prefix cut in two); 2: the prefix and its first byte together;
  // the whole stream: every frame in one read.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    hvxctl::SessionStreamFrameReader reader;
    std::vector<std::string> read;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.append(stream.data() + at, std::min(piece, stream.size() - at));
      while (std::optional<std::string> datagram = reader.next()) read.push_back(*datagram);
    }
    EXPECT_EQ(read, datagrams);
    EXPECT_EQ(reader.pendingBytes(), 0u);
  }
}

TEST(SessionStreamFramesTest, AFrameCutShortStaysPendingAndATooLongDatagramHasNoFrame) {
  const std::string frame = hvxctl::sessionStreamFrame("datagram 1").value();
  EXPECT_EQ(frame.substr(0, 2), std::string("\0\x0a", 2));
  hvxctl::SessionStreamFrameReader reader;
  reader.append(frame.data(), frame.size() - 1);
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.pendingBytes(), frame.size() - 1);

  EXPECT_FALSE(hvxctl::sessionStreamFrame(std::string(hvxctl::kSessionStreamFrameMaxBytes + 1, 'z')));
}
