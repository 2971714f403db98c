// The 16-bit value list and the link key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"
#include "HVXAgent/globallink/support/HVXSimpleUInt16List.h"

namespace {

std::vector<uint16_t> uint16ListValues(const HVXSimpleUInt16List& list) {
  // Copies up to itemCount, not listSize, so spare capacity stays out of the comparison.
  return std::vector<uint16_t>(list.items.get(), list.items.get() + list.itemCount);
}

// Derives the expected key independently through OpenSSL: HKDF with SHA-256, no salt parameter,
// the given text as info and 16 bytes of output.
std::vector<uint8_t> linkKeyOpensslHkdf(const std::vector<uint8_t>& material, const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // The parameters point at the caller's data instead of copying it, so digest, material and info
  // must live until the derivation is done. Length 0 for the digest name lets OpenSSL measure the
  // string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(material.data()), material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(16);
  EXPECT_EQ(EVP_KDF_derive(context, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  return out;
}

}  // namespace

TEST(SimpleUInt16List, GrowsKeepsOrderAndSetSemantics) {
  HVXSimpleUInt16List list;
  HVXSimpleUInt16ListInit(&list, 16);
  // The values run from 0x0100 to 0x1100 with a zero low byte, so a list comparing only that byte
  // would take them for duplicates. The 17th exceeds the capacity of 16 and doubles it to 32.
  for (uint16_t v = 1; v <= 17; ++v) HVXSimpleUInt16ListAdd(&list, static_cast<uint16_t>(v << 8));
  EXPECT_EQ(list.listSize, 32);
  ASSERT_EQ(list.itemCount, 17);
  EXPECT_EQ(list.items[16], 17 << 8);
  // Adding a value already present changes nothing.
  HVXSimpleUInt16ListAdd(&list, 1 << 8);
  EXPECT_EQ(list.itemCount, 17);
  HVXSimpleUInt16ListRemove(&list, 2 << 8);
  // Removing an absent value is harmless: the count falls from 17 to 16 for the first removal
  // alone.
  HVXSimpleUInt16ListRemove(&list, 0x7777);
  EXPECT_EQ(list.itemCount, 16);
  EXPECT_EQ(list.items[0], 1 << 8);
  // Later items move down one place to close the gap. Filling it with the last item would put 17
  // << 8 here.
  EXPECT_EQ(list.items[1], 3 << 8);
  EXPECT_FALSE(HVXSimpleUInt16ListContains(&list, 2 << 8));
  EXPECT_TRUE(HVXSimpleUInt16ListContains(&list, 17 << 8));

  HVXSimpleUInt16ListDestroy(&list);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.listSize, 0);
  EXPECT_EQ(list.itemCount, 0);
  EXPECT_FALSE(HVXSimpleUInt16ListContains(&list, 1 << 8));
  // A destroyed list grows again from nothing.
  for (uint16_t v : {0x4001, 0x4002, 0x4003, 0x4004, 0x4005}) HVXSimpleUInt16ListAdd(&list, v);
  EXPECT_EQ(uint16ListValues(list), (std::vector<uint16_t>{0x4001, 0x4002, 0x4003, 0x4004, 0x4005}));
  HVXSimpleUInt16ListRemove(&list, 0x4003);
  EXPECT_EQ(uint16ListValues(list), (std::vector<uint16_t>{0x4001, 0x4002, 0x4004, 0x4005}));
  // A negative capacity counts as zero, and initialising a list in use empties it.
  HVXSimpleUInt16ListInit(&list, -1);
  EXPECT_EQ(list.listSize, 0);
  EXPECT_EQ(list.itemCount, 0);
  // A null list is accepted: adding does nothing and a lookup finds nothing.
  HVXSimpleUInt16ListAdd(nullptr, 1);
  EXPECT_FALSE(HVXSimpleUInt16ListContains(nullptr, 1));
}

TEST(GlobalLinkKey, IdentifierBytesOrHkdfOverSharedMaterial) {
  const std::string identifier = "01234567-89AB-CDEF-0123-456789ABCDEF";
  // Without shared material the key is the UUID's own 16 bytes in text order, from 0x01 to 0xEF.
  const std::optional<hvx::Data> plain = HVXGlobalLinkKeyForDeviceIdentifier(identifier);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (hvx::Data{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                               0xCD, 0xEF}));
  const std::vector<uint8_t> material(32, 0x5A);
  const std::optional<hvx::Data> derived = HVXGlobalLinkKeyForDeviceIdentifier(identifier, material);
  ASSERT_TRUE(derived.has_value());
  // With material, the identifier's text goes in as the HKDF info and the material as its input
  // key.
  EXPECT_EQ(*derived, linkKeyOpensslHkdf(material, identifier));
  EXPECT_NE(*derived, *plain);
  // One changed digit in the identifier gives another key from the same material.
  EXPECT_NE(HVXGlobalLinkKeyForDeviceIdentifier("11234567-89AB-CDEF-0123-456789ABCDEF", material), derived);
  EXPECT_FALSE(HVXGlobalLinkKeyForDeviceIdentifier("not-a-uuid").has_value());
  // Material doesn't excuse a bad identifier, although HKDF itself would accept any text as info.
  EXPECT_FALSE(HVXGlobalLinkKeyForDeviceIdentifier("not-a-uuid", material).has_value());
}
