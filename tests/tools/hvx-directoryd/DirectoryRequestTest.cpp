// The request decoder: what it refuses and what it reads, signed or not.
#include <gtest/gtest.h>

#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tools/hvx-directoryd/DirectoryRequest.h"

namespace hvx::directoryd {
namespace {

// Dereferences the encoder's result directly, so the body must be one the writer can encode.
hvx::Data plist(const hvx::ValueDictionary& body) { return *hvx::BinaryPlistWriter::encode(hvx::Value(body)).bytes; }

TEST(DirectoryRequestTest, RefusesWhatDoesNotDecode) {
  const hvx::Data valid = plist({{"uris", hvx::Value(hvx::Value::Array{hvx::Value("tel:+1555")})}});
  // Half of a working gzip member keeps its header, so it is recognised as gzip and fails while
  // inflating.
  hvx::Data truncatedGzip = *hvx::gzip::compress(valid);
  truncatedGzip.resize(truncatedGzip.size() / 2);
  // Zeros compress to a small fraction of their size, so this body is short as sent and exceeds
  // the bound by one byte once inflated.
  const hvx::Data bomb = *hvx::gzip::compress(hvx::Data(kMaxInflatedBodyBytes + 1, 0));
  hvx::delivery::RequestHeaders many;
  // The <= makes one header more than the limit: with a limit of 3 it would add x-0 to x-3, four
  // in all.
  for (size_t i = 0; i <= kMaxHeaderCount; ++i) many["x-" + std::to_string(i)] = "1";
  struct Row {
    const char* name;
    hvx::Data body;
    hvx::delivery::RequestHeaders headers;
  };
  const Row rows[] = {
      {"text", {'h', 'i'}, {}},
      {"a truncated property list", hvx::Data(valid.begin(), valid.begin() + valid.size() / 2), {}},
      {"an array at the top", *hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{})).bytes, {}},
      {"a truncated gzip member", truncatedGzip, {}},
      {"a body that inflates past the bound", bomb, {}},
      {"a body above the bound", hvx::Data(kMaxRequestBodyBytes + 1, 'x'), {}},
      {"too many headers", valid, many},
  };
  // A refusal has two parts, no request and a reason in words, and each row needs both.
  for (const Row& row : rows) {
    DirectoryRequestDecoding decoded = decodeDirectoryRequest({"id-query", "", row.headers, row.body});
    EXPECT_FALSE(decoded.request) << row.name;
    EXPECT_FALSE(decoded.error.empty()) << row.name;
  }
}

TEST(DirectoryRequestTest, ReadsPlainAndGzippedBodiesAndAnEmptyOne) {
  const hvx::ValueDictionary body{{"uris", hvx::Value(hvx::Value::Array{hvx::Value("tel:+1555")})}};
  // No Content-Encoding header is passed with either form, so the decoder has to recognise gzip
  // from the bytes themselves.
  for (const hvx::Data& sent : {plist(body), *hvx::gzip::compress(plist(body))}) {
    DirectoryRequestDecoding decoded = decodeDirectoryRequest({"id-query", "weight=light", {}, sent});
    ASSERT_TRUE(decoded.request) << decoded.error;
    EXPECT_EQ(decoded.request->body, body);
    // A missing signature does not stop decoding; it is reported beside the body, and the caller
    // decides what it means.
    EXPECT_FALSE(decoded.request->signature.valid) << "unsigned";
  }
  // No body at all reads as an empty dictionary, unlike an empty array, which is refused above.
  DirectoryRequestDecoding empty = decodeDirectoryRequest({"id-get-handles", "", {}, {}});
  ASSERT_TRUE(empty.request);
  EXPECT_TRUE(empty.request->body.empty());
}

}  // namespace
}  // namespace hvx::directoryd
