/*
 * Tests the packet buffer that keeps its storage inline and leaves headroom before the packet for
 * headers added later. The data pointer aims into the buffer's own storage, so a clone must point
 * into its own copy at the same offset. The tests create buffers with several headrooms, fill the
 * fields, clone them and release them in different orders. They rely on data plus capacity marking
 * the end of the storage, a rule that code moving data must keep up.
 */
#include "platform/foundation/HVXLinkPacketBuffer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

// Every field after `data` and `capacity` is zero, both addresses have no family.
void expectLinkPacketBufferFieldsAtStart(const HVXLinkPacketBuffer& buffer) {
  EXPECT_EQ(buffer.length, 0);
  EXPECT_EQ(buffer.auxLength, 0);
  EXPECT_EQ(buffer.callerOwned, 0);
  EXPECT_EQ(buffer.fromGlobalLink, 0);
  EXPECT_EQ(buffer.cloudEnabled, 0);
  EXPECT_EQ(buffer.controlChannel, 0);
  EXPECT_EQ(buffer.flush, 0);
  EXPECT_EQ(buffer.defaultPairedDevice, 0);
  EXPECT_EQ(buffer.localInterfaceIndex, 0u);
  EXPECT_EQ(buffer.localAddress.ss_family, AF_UNSPEC);
  EXPECT_EQ(buffer.remoteAddress.ss_family, AF_UNSPEC);
  EXPECT_EQ(buffer.trafficClass, 0);
  EXPECT_EQ(buffer.linkID, 0);
}

// Gives every field a value other than its start value, with a packet of `text`.
void fillLinkPacketBuffer(HVXLinkPacketBuffer& buffer, const std::string& text) {
  // The copy is not bounds-checked: the text must fit in the buffer's capacity. The data pointer
  // and capacity are left as creation set them.
  std::memcpy(buffer.data, text.data(), text.size());
  buffer.length = static_cast<int64_t>(text.size());
  // Differs from length on purpose, so a clone that mixed up the two would be noticed.
  buffer.auxLength = buffer.length + 2;
  buffer.callerOwned = 1;
  buffer.fromGlobalLink = 1;
  buffer.cloudEnabled = 1;
  buffer.controlChannel = 1;
  buffer.flush = 1;
  buffer.defaultPairedDevice = 1;
  buffer.localInterfaceIndex = 7;
  // The two addresses use different families, an IPv6 link-local one with a scope and an IPv4
  // loopback one, so a swap or a copy cut to the smaller address size shows.
  auto* local = reinterpret_cast<sockaddr_in6*>(&buffer.localAddress);
  local->sin6_family = AF_INET6;
  local->sin6_port = htons(1024);
  local->sin6_addr.s6_addr[0] = 0xfe;
  local->sin6_addr.s6_addr[1] = 0x80;
  local->sin6_addr.s6_addr[15] = 1;
  local->sin6_scope_id = 7;
  auto* remote = reinterpret_cast<sockaddr_in*>(&buffer.remoteAddress);
  remote->sin_family = AF_INET;
  remote->sin_port = htons(49888);
  remote->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  buffer.trafficClass = 0x2e;
  // A negative value shows that the sign survives the copy.
  buffer.linkID = -3;
}

std::string linkPacketBufferText(const HVXLinkPacketBuffer& buffer) {
  // The packet may lack a terminating null, so the text is built from the length.
  return std::string(reinterpret_cast<const char*>(buffer.data), static_cast<size_t>(buffer.length));
}

// The parameter is the headroom in bytes.
class HVXLinkPacketBufferHeadroomTest : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(HVXLinkPacketBufferHeadroomTest, DataFollowsTheHeadroomWithEveryFieldAtItsStart) {
  const size_t headroom = GetParam();
  // This owning pointer releases the buffer when the test ends, even if an assertion returns
  // early.
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(headroom));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->data, buffer->storage + headroom);
  EXPECT_GE(buffer->capacity, kHVXLinkPacketBufferMinCapacity);
  // Headroom and capacity together make up the whole storage: with a headroom of 12, the capacity
  // is 12 bytes less than the storage size.
  EXPECT_EQ(buffer->data + buffer->capacity, buffer->storage + sizeof(buffer->storage));
  expectLinkPacketBufferFieldsAtStart(*buffer);
  // The whole capacity is the buffer's own memory (ASan reports a write past it).
  std::memset(buffer->data, 0xa5, buffer->capacity);
}

TEST_P(HVXLinkPacketBufferHeadroomTest, CloneCopiesPacketAndFieldsIntoItsOwnStorage) {
  const size_t headroom = GetParam();
  // Raw pointers are used here because the test releases the buffers by hand in a chosen order.
  HVXLinkPacketBuffer* original = HVXLinkPacketBufferCreateWithStart(headroom);
  ASSERT_NE(original, nullptr);
  fillLinkPacketBuffer(*original, "payload of a packet");
  HVXLinkPacketBuffer* copy = HVXLinkPacketBufferClone(original);
  ASSERT_NE(copy, nullptr);

  EXPECT_EQ(copy->data, copy->storage + headroom);
  EXPECT_EQ(linkPacketBufferText(*copy), "payload of a packet");
  // Every field, compared as the bytes between the packet pointer and the storage.
  const size_t fieldsFrom = offsetof(HVXLinkPacketBuffer, capacity);
  const size_t fieldsTo = offsetof(HVXLinkPacketBuffer, storage);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(copy) + fieldsFrom,
                        reinterpret_cast<const uint8_t*>(original) + fieldsFrom, fieldsTo - fieldsFrom),
            0);
  EXPECT_EQ(copy->linkID, -3);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&copy->localAddress)->sin6_scope_id, 7u);

  // Changing or releasing either leaves the other as it was.
  copy->data[0] = 'P';
  copy->flush = 0;
  EXPECT_EQ(linkPacketBufferText(*original), "payload of a packet");
  EXPECT_EQ(original->flush, 1);
  // The original goes first, so the copy's text can still be read only if it lives in the copy's
  // own storage.
  HVXLinkPacketBufferRelease(original);
  EXPECT_EQ(linkPacketBufferText(*copy), "Payload of a packet");
  // Cloning a clone and then releasing its source repeats the check one step further on. The flag
  // callerOwned is copied as an ordinary field.
  HVXLinkPacketBuffer* second = HVXLinkPacketBufferClone(copy);
  ASSERT_NE(second, nullptr);
  HVXLinkPacketBufferRelease(copy);
  EXPECT_EQ(linkPacketBufferText(*second), "Payload of a packet");
  EXPECT_EQ(second->callerOwned, 1);
  HVXLinkPacketBufferRelease(second);
}

// Covers no headroom, a small one, the headroom used for commands and the largest allowed, where
// the capacity is smallest.
INSTANTIATE_TEST_SUITE_P(Headrooms, HVXLinkPacketBufferHeadroomTest,
                         ::testing::Values(size_t{0}, size_t{12}, kHVXLinkPacketBufferCommandHeadroom,
                                           kHVXLinkPacketBufferMaxHeadroom));

TEST(HVXLinkPacketBufferTest, HeaderPrependedIntoTheHeadroomTravelsWithAClone) {
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  ASSERT_NE(buffer, nullptr);
  fillLinkPacketBuffer(*buffer, "body");
  // A producer puts a header in front by moving `data` back into the headroom.
  buffer->data -= 3;
  // Length and capacity grow by the three bytes that data moved back, so "body" becomes a packet
  // of 7 bytes and data plus capacity still marks the end of the storage.
  buffer->length += 3;
  buffer->capacity += 3;
  std::memcpy(buffer->data, "HDR", 3);
  EXPECT_EQ(linkPacketBufferText(*buffer), "HDRbody");

  hvx::LinkPacketBufferPtr copy(HVXLinkPacketBufferClone(buffer.get()));
  ASSERT_NE(copy, nullptr);
  // The clone keeps the current offset of data, three bytes short of the original headroom, and
  // does not reset it to the starting one.
  EXPECT_EQ(copy->data, copy->storage + kHVXLinkPacketBufferCommandHeadroom - 3);
  EXPECT_EQ(linkPacketBufferText(*copy), "HDRbody");
  EXPECT_EQ(copy->capacity, buffer->capacity);
  // The rest of the copy's headroom is still there for another header.
  copy->data -= kHVXLinkPacketBufferCommandHeadroom - 3;
  EXPECT_EQ(copy->data, copy->storage);
}

TEST(HVXLinkPacketBufferTest, RefusesAHeadroomPastTheLargest) {
  // One byte past the maximum yields null instead of a buffer with a reduced headroom.
  EXPECT_EQ(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferMaxHeadroom + 1), nullptr);
  EXPECT_EQ(HVXLinkPacketBufferClone(nullptr), nullptr);
  // Releasing null must do nothing, so cleanup code can call it without a check.
  HVXLinkPacketBufferRelease(nullptr);
}

TEST(HVXLinkPacketBufferTest, CloneOfAFullBufferCopiesTheWholePacket) {
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(0));
  ASSERT_NE(buffer, nullptr);
  // Multiplying by 7 makes neighbouring bytes differ, so a copy shifted by a byte would not match.
  for (uint64_t i = 0; i < buffer->capacity; ++i) buffer->data[i] = static_cast<uint8_t>(i * 7);
  buffer->length = static_cast<int64_t>(buffer->capacity);
  hvx::LinkPacketBufferPtr copy(HVXLinkPacketBufferClone(buffer.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy->data, buffer->data, buffer->capacity), 0);
  // A length past the storage (no producer sets one) copies what the storage holds, no more.
  buffer->length = static_cast<int64_t>(buffer->capacity) + 100;
  // The clone has to limit the copy to the bytes between data and the end of the storage, or it
  // would read 100 bytes past them.
  hvx::LinkPacketBufferPtr overlong(HVXLinkPacketBufferClone(buffer.get()));
  ASSERT_NE(overlong, nullptr);
  EXPECT_EQ(std::memcmp(overlong->data, buffer->data, buffer->capacity), 0);
}
