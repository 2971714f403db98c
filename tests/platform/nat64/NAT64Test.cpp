/*
 * Exercises NAT64 address handling in both directions and the discovery that supplies prefixes.
 * Synthesis puts an IPv4 address behind a prefix of a given length; the reverse step finds the
 * prefixes in addresses a resolver returned. The last test runs the scripted discovery, whose
 * answer arrives only when the test engine drains the main queue.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/instances/Instances.h"
#include "platform/nat64/NAT64PrefixDiscovery.h"
#include "platform/nat64/NAT64Synthesis.h"
#include "platform/runtime/TestEngine.h"

namespace {

// A helper that returns a value cannot use ASSERT, so text that does not parse is reported by
// EXPECT and the address stays all zero.
std::array<uint8_t, 16> nat64TestAddress(const char* text) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

// inet_pton stores the address in network byte order, which is the form passed on to the
// synthesis.
in_addr nat64TestIPv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

}  // namespace

// The examples of RFC 6052 section 2.4: 192.0.2.33 under 2001:db8::/32 ... /96, byte 8 skipped.
TEST(NAT64SynthesisTest, EachPrefixLengthPlacesTheIPv4AddressAroundTheReservedOctet) {
  // For /40 the address c0 00 02 21 follows five prefix bytes: c0 00 02 fill bytes 5 to 7, byte 8
  // stays zero and 21 lands in byte 9, which reads 2001:db8:1c0:2:21::.
  struct Row {
    uint8_t length;
    const char* prefix;
    const char* expected;
  } rows[] = {
      {32, "2001:db8::", "2001:db8:c000:221::"},
      {40, "2001:db8:100::", "2001:db8:1c0:2:21::"},
      {48, "2001:db8:122::", "2001:db8:122:c000:2:2100::"},
      {56, "2001:db8:122:300::", "2001:db8:122:3c0:0:221::"},
      {64, "2001:db8:122:344::", "2001:db8:122:344:c0:2:2100:0"},
      {96, "2001:db8:122:344::", "2001:db8:122:344::192.0.2.33"},
      {96, "64:ff9b::", "64:ff9b::192.0.2.33"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    const std::array<uint8_t, 16> prefix = nat64TestAddress(row.prefix);
    std::optional<std::array<uint8_t, 16>> made =
        platform::synthesizeNAT64Address(prefix.data(), row.length, nat64TestIPv4("192.0.2.33"));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, nat64TestAddress(row.expected));
  }
  const std::array<uint8_t, 16> prefix = nat64TestAddress("64:ff9b::");
  // Lengths outside 32, 40, 48, 56, 64 and 96 give no address, including 33, which is not a whole
  // number of bytes.
  for (uint8_t length : {0, 24, 33, 72, 128}) {
    // The unary plus prints the uint8_t as a number instead of a character.
    EXPECT_FALSE(platform::synthesizeNAT64Address(prefix.data(), length, nat64TestIPv4("192.0.2.33"))) << +length;
  }
}

// What the resolver answers for ipv4only.arpa gives back the prefix, whatever its length; an
// answer that embeds no well-known address gives none.
TEST(NAT64SynthesisTest, PrefixesAreReadBackFromSynthesisedWellKnownAddresses) {
  std::vector<std::array<uint8_t, 16>> answers = {
      nat64TestAddress("64:ff9b::192.0.0.170"),
      nat64TestAddress("64:ff9b::192.0.0.171"),  // the same prefix again
      nat64TestAddress("2001:db8:1c0:0:aa::"),   // /40 around 192.0.0.170
      nat64TestAddress("2001:db8::1"),           // no well-known address inside
  };
  std::vector<platform::NAT64PrefixRecord> prefixes = platform::nat64PrefixesFromSynthesizedAddresses(answers);
  // Four answers give two prefixes, in the order first seen: the first two share one, and the last
  // contributes none.
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].lengthBits, 96);
  EXPECT_EQ(prefixes[0].bytes, platform::wellKnownNAT64Prefix().bytes);
  EXPECT_EQ(prefixes[1].lengthBits, 40);
  // 2001:db8:1::/40: its five bytes, nothing of the embedded address behind them.
  const std::array<uint8_t, 12> expected{0x20, 0x01, 0x0d, 0xb8, 0x01};
  // The array holds 12 bytes, enough for /96, and the seven not listed are zero, so this also
  // proves that the unused tail is cleared.
  EXPECT_EQ(prefixes[1].bytes, expected);
}

TEST(NAT64SynthesisTest, TheScriptedDiscoveryAnswersTheWellKnownPrefixOnTheMainQueue) {
  platform::TestEngine engine;
  platform::installNAT64PrefixDiscovery("scripted");
  std::shared_ptr<platform::NAT64PrefixDiscovery> discovery = platform::NAT64PrefixDiscovery::sharedInstance();
  ASSERT_TRUE(discovery);
  // Left empty until the callback runs, which keeps "no answer yet" apart from an answer with no
  // prefixes.
  std::optional<std::vector<platform::NAT64PrefixRecord>> answer;
  discovery->discoverPrefixesForInterface(4, [&](std::vector<platform::NAT64PrefixRecord> found) { answer = found; });
  EXPECT_FALSE(answer) << "answered before the main queue ran";
  engine.runReady();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].lengthBits, 96);
  hvx::Instances::resetForTesting();
}
