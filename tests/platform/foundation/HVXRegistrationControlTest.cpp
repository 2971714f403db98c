/*
 * Checks the archive that stores a registration control state as a small binary property list.
 * Encoding and decoding must return the same number, and the decoder must reject bytes that
 * deviate from the expected shape.
 */
#include "platform/foundation/HVXRegistrationControl.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/plist/BinaryPlistWriter.h"
#include "platform/value/ValueDictionary.h"

namespace {

hvx::Data binary(const hvx::Value& value) { return hvx::BinaryPlistWriter::encode(value).bytes.value_or(hvx::Data()); }

TEST(RegistrationControlArchive, EveryStateRoundTrips) {
  // Includes a negative state and the largest signed 64-bit number, so neither sign nor width may
  // be lost.
  for (int64_t state : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{-7}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(hvx::decodeRegistrationControlArchive(hvx::encodeRegistrationControlArchive(state)), state);
  }
  EXPECT_EQ(HVXRegistrationControlKeychainAccountForIndex(0), "RegistrationControl-0");
}

// Only the exact shape is an archive: anything else reads as no state at all.
TEST(RegistrationControlArchive, ReadsStrictly) {
  using hvx::Value;
  using hvx::ValueDictionary;
  const hvx::Data good = hvx::encodeRegistrationControlArchive(1);
  // A binary property list ends with its trailer, so losing one byte damages the part a parser
  // needs first.
  hvx::Data truncated(good.begin(), good.end() - 1);
  // The accepted shape is version 1 and an integer root that fits int64_t, with no other keys. The
  // boolean and the real 1.0 show that a root which merely converts to 1 is refused.
  const hvx::Data refused[] = {
      {},
      truncated,
      hvx::Data{'1'},
      binary(Value(int64_t{1})),
      binary(Value(ValueDictionary{{"root", Value(int64_t{1})}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{1})}, {"root", Value(std::string("1"))}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{2})}, {"root", Value(int64_t{1})}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{1})}, {"root", Value(true)}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{1})}, {"root", Value(1.0)}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{1})}, {"root", Value(std::numeric_limits<uint64_t>::max())}})),
      binary(Value(ValueDictionary{{"version", Value(int64_t{1})}, {"root", Value(int64_t{1})}, {"x", Value(int64_t{0})}})),
  };
  for (const hvx::Data& bytes : refused) EXPECT_FALSE(hvx::decodeRegistrationControlArchive(bytes)) << bytes.size();
}

}  // namespace
