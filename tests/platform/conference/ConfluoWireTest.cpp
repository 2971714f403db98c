// The loopback engine's readers take only their exact layouts, and a peer only on loopback.
#include <gtest/gtest.h>

#include "platform/conference/ConfluoWire.h"

namespace {

using platform::conference::ConfluoDatagram;
using platform::conference::ConfluoDatagramType;
using platform::conference::ConfluoEndpoint;

}  // namespace

TEST(ConfluoWireTest, ConnectionBlobsNameOnlyLoopbackPeers) {
  const struct {
    const char* name;
    ConfluoEndpoint endpoint;
    bool taken;
  } cases[] = {
      {"127.0.0.1", {0x7F000001, 5000, 9}, true},
      {"127.9.9.9", {0x7F090909, 1, 1}, true},
      {"a private address", {0x0A000001, 5000, 9}, false},
      {"port 0", {0x7F000001, 0, 9}, false},
      {"call 0", {0x7F000001, 5000, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const hvx::Data blob = platform::conference::encodeConfluoConnectionBlob(c.endpoint);
    const std::optional<ConfluoEndpoint> read = platform::conference::decodeConfluoConnectionBlob(blob);
    ASSERT_EQ(read.has_value(), c.taken);
    if (read) {
      EXPECT_EQ(read->port, c.endpoint.port);
    }
  }
  hvx::Data longer = platform::conference::encodeConfluoConnectionBlob({0x7F000001, 5000, 9});
  // One byte after a good blob is enough for a refusal, so the length must match exactly.
  longer.push_back(0);
  EXPECT_FALSE(platform::conference::decodeConfluoConnectionBlob(longer));
}

TEST(ConfluoWireTest, DatagramsOfTheWrongShapeAreRefused) {
  const hvx::Data data = platform::conference::encodeConfluoDatagram({ConfluoDatagramType::data, 7, 8, {1, 2}});
  // The version 1, the type 3, the call 7 and the number 8 take 1 + 1 + 4 + 4 = 10 bytes, high
  // byte first; the payload follows.
  EXPECT_EQ(data, (hvx::Data{1, 3, 0, 0, 0, 7, 0, 0, 0, 8, 1, 2}));
  const struct {
    const char* name;
    hvx::Data bytes;
  } refused[] = {
      {"short", {1, 1, 0, 0, 0, 7, 0, 0, 0}},
      {"version 2", {2, 1, 0, 0, 0, 7, 0, 0, 0, 8}},
      {"type 5", {1, 5, 0, 0, 0, 7, 0, 0, 0, 8}},
      {"call 0", {1, 1, 0, 0, 0, 0, 0, 0, 0, 8}},
      {"a hello with a payload", {1, 1, 0, 0, 0, 7, 0, 0, 0, 8, 1}},
  };
  for (const auto& c : refused) EXPECT_FALSE(platform::conference::decodeConfluoDatagram(c.bytes)) << c.name;
  // One payload byte above the limit is refused on reading.
  hvx::Data big = platform::conference::encodeConfluoDatagram(
      {ConfluoDatagramType::data, 7, 8, hvx::Data(platform::conference::kConfluoMaxDataLength + 1)});
  EXPECT_FALSE(platform::conference::decodeConfluoDatagram(big));
  // Shows that the refusals above do not come from a decoder that takes nothing.
  EXPECT_TRUE(platform::conference::decodeConfluoDatagram(data));
}
