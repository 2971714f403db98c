/*
 * Checks Base64 encoding against fixed vectors, including the padded forms, then round-trips
 * inputs of 0 to 199 bytes through line-wrapped text.
 */
#include "platform/plist/Base64.h"

#include <gtest/gtest.h>

using hvx::Base64;
using hvx::Data;

namespace {

TEST(Base64, KnownVectorsAndEveryLengthRoundTrip) {
  EXPECT_EQ(Base64::encode(Data{}), "");
  EXPECT_EQ(Base64::encode(Data{'f'}), "Zg==");
  EXPECT_EQ(Base64::encode(Data{'f', 'o'}), "Zm8=");
  EXPECT_EQ(Base64::encode(Data{'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(Base64::encode(Data{0xfb, 0xff}), "+/8=");
  Data bytes;
  for (int length = 0; length < 200; ++length) {
    const std::string text = Base64::encode(bytes, 76);
    // A line is 76 characters plus its newline, so breaks fall at 76, 153 and 230.
    for (size_t at = 76; at < text.size(); at += 77) EXPECT_EQ(text[at], '\n') << length;
    EXPECT_EQ(Base64::decode(text), bytes) << length;
    bytes.push_back(static_cast<uint8_t>(length * 37));
  }
}

}  // namespace
