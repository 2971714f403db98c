/*
 * Checks how the session keys of one class are turned into a stored item and back: a dictionary
 * from token to key, with the key bytes as hexadecimal text. Encoding leaves out entries with an
 * empty token or an empty key, while decoding skips entries it cannot read and refuses bytes that
 * hold no dictionary at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"
#include "platform/messaging/QJCoding.h"

namespace {

using namespace hvx::tunneldelivery;

}  // namespace

TEST(HVXOTRKeyStoreItemCodec, KeysRoundTripAndEmptyEntriesAreLeftOut) {
  HVXOTRClassSessionKeys keys = {{"hvxotr-200-0", {0x00, 0xAB, 0xFF}},
                                 {"hvxotr-100-0-UTunDelivery_Default_Sync", std::vector<uint8_t>(400, 7)},
                                 {"", {1}},
                                 {"hvxotr-300-0", {}}};
  auto item = HVXOTRKeyStoreItemEncode(keys);
  ASSERT_TRUE(item);
  // Decoded with the general coder and not the item decoder, so an error that encoder and decoder
  // share could not hide the stored form.
  auto dictionary = QJDecodeDictionary(*item);
  ASSERT_TRUE(dictionary);
  ASSERT_TRUE(dictionary->find("hvxotr-200-0"));
  // The bytes 00 AB FF give two upper-case digits each, with the leading zero byte kept.
  EXPECT_EQ(*dictionary->find("hvxotr-200-0")->stringValue(), "00ABFF") << "hex text in the item";
  auto decoded = HVXOTRKeyStoreItemDecode(*item);
  ASSERT_TRUE(decoded);
  keys.erase("");
  keys.erase("hvxotr-300-0");
  EXPECT_EQ(*decoded, keys);
}

// One bad entry does not cost the others: odd length, letters outside hexadecimal, empty text and
// a number are dropped, and "0a0B" reads as 0A 0B in either case.
TEST(HVXOTRKeyStoreItemCodec, DecodeSkipsWhatDoesNotReadAndRefusesWhatIsNoDictionary) {
  hvx::ValueDictionary mixed;
  mixed.set("good", hvx::Value(std::string("0a0B")));
  mixed.set("odd", hvx::Value(std::string("abc")));
  mixed.set("not hex", hvx::Value(std::string("zz")));
  mixed.set("empty", hvx::Value(std::string("")));
  mixed.set("number", hvx::Value(int64_t{5}));
  auto decoded = HVXOTRKeyStoreItemDecode(*QJEncodeDictionary(mixed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (HVXOTRClassSessionKeys{{"good", {0x0A, 0x0B}}}));
  EXPECT_FALSE(HVXOTRKeyStoreItemDecode(std::vector<uint8_t>{}));
  EXPECT_FALSE(HVXOTRKeyStoreItemDecode(std::vector<uint8_t>{'n', 'o', 'p', 'e'}));
  // This is well-formed data, but its top level is an array, so it is refused like the plain text
  // above.
  EXPECT_FALSE(HVXOTRKeyStoreItemDecode(*QJEncodeArray({})));
}

// The fuzz seed was written by another property-list writer: the item reads the same.
TEST(HVXOTRKeyStoreItemCodec, AnItemFromAnotherWriterReads) {
  std::ifstream file(std::string(HVX_SOURCE_DIR) + "/fuzz/corpus/fuzz_otr_key_store_item/two_keys", std::ios::binary);
  ASSERT_TRUE(file);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto decoded = HVXOTRKeyStoreItemDecode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (HVXOTRClassSessionKeys{{"hvxotr-200-0", {1, 2, 3, 4}},
                                              {"hvxotr-100-0-UTunDelivery_Default_Sync", {0xAB, 0xCD}}}));
}
