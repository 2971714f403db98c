/*
 * Checks gzip compression and a bounded decompression that takes exactly one complete member. The
 * caller passes the largest size it will accept, and the result's status tells success, too much
 * output and malformed input apart.
 */
#include "platform/gzip/Gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hvx::gzip::InflateStatus;

hvx::Data bytes(const std::string& text) { return hvx::Data(text.begin(), text.end()); }

TEST(Gzip, RoundTripsWithinTheBound) {
  // The empty content is decompressed with a bound of 0, which must still succeed.
  for (const hvx::Data& content : {hvx::Data{}, bytes("a"), hvx::Data(100000, 0x5a)}) {
    std::optional<hvx::Data> member = hvx::gzip::compress(content);
    ASSERT_TRUE(member);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(member->size(), 18u);
    EXPECT_EQ((*member)[0], 0x1f);
    EXPECT_EQ((*member)[1], 0x8b);
    hvx::gzip::InflateResult result = hvx::gzip::decompress(*member, content.size());
    EXPECT_EQ(result.status, InflateStatus::ok) << "exactly the bound is allowed";
    EXPECT_EQ(result.bytes, content);
  }
}

TEST(Gzip, CompressingTheSameContentGivesTheSameBytes) {
  const hvx::Data content = bytes("the same body, compressed twice");
  // The gzip header has a field for a time, so equal bytes also require that field not to differ
  // between the calls.
  EXPECT_EQ(hvx::gzip::compress(content), hvx::gzip::compress(content));
}

TEST(Gzip, ABombStopsAtTheBound) {
  std::optional<hvx::Data> member = hvx::gzip::compress(hvx::Data(4 << 20, 0));
  ASSERT_TRUE(member);
  ASSERT_LT(member->size(), 64u * 1024);
  hvx::gzip::InflateResult result = hvx::gzip::decompress(*member, 1 << 20);
  EXPECT_EQ(result.status, InflateStatus::tooLarge);
  // Output produced before the bound was reached is not handed out.
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_EQ(hvx::gzip::decompress(*member, (4 << 20) - 1).status, InflateStatus::tooLarge) << "one byte over";
}

TEST(Gzip, MalformedMembersAreRefused) {
  const hvx::Data good = *hvx::gzip::compress(bytes("a body that is long enough to truncate"));
  // The trailer is eight bytes long, so dropping five cuts into the checksum while the compressed
  // data stays whole.
  hvx::Data truncated(good.begin(), good.end() - 5);
  hvx::Data trailing = good;
  trailing.push_back(0);
  hvx::Data badCRC = good;
  // The trailer is four bytes of CRC followed by four of length, so the sixth byte from the end
  // belongs to the CRC.
  badCRC[badCRC.size() - 6] ^= 0x01;
  // The gzip format allows members in a row, but this decompressor refuses anything after the
  // first one.
  hvx::Data twoMembers = good;
  twoMembers.insert(twoMembers.end(), good.begin(), good.end());
  const std::vector<std::pair<const char*, hvx::Data>> cases = {
      {"empty", {}},
      {"not gzip", bytes("plain text")},
      {"truncated", truncated},
      {"a byte after the member", trailing},
      {"wrong CRC", badCRC},
      {"two members", twoMembers},
  };
  for (const auto& [name, input] : cases) {
    EXPECT_EQ(hvx::gzip::decompress(input, 1 << 20).status, InflateStatus::malformed) << name;
  }
}

}  // namespace
