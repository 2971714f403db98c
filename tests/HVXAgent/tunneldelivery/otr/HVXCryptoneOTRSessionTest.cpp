/*
 * Checks that a message sealed by one of two negotiated sessions opens at the other exactly once
 * and not at its sender. The fixture runs the whole handshake on the raw sessions and only then
 * wraps them, so the test starts with both sides ready.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "HVXAgent/tunneldelivery/otr/HVXCryptoneOTRSession.h"
#include "platform/crypto/Cryptone.h"

namespace {

using hvx::tunneldelivery::HVXCryptoneOTRSession;

// Two devices' sessions, negotiated to ready, behind the daemon's session interface.
struct CryptoneOTRSessionPairFixture {
  std::shared_ptr<HVXCryptoneOTRSession> a, b;

  CryptoneOTRSessionPairFixture() {
    auto ia = CRNFullIdentityCreateWithProtClass(CRNProtClass::C, nullptr);
    auto ib = CRNFullIdentityCreateWithProtClass(CRNProtClass::C, nullptr);
    auto sa = CRNFullIdentityCreateOTRSessionWithFlags(ia, CRNPublicIdentityCopyFromPrivate(ib, nullptr), 2, nullptr);
    auto sb = CRNFullIdentityCreateOTRSessionWithFlags(ib, CRNPublicIdentityCopyFromPrivate(ia, nullptr), 2, nullptr);
    std::vector<uint8_t> start, reply, confirm, none;
    // Each packet answers the one before, so the order is fixed: a starts, b replies, a confirms,
    // b accepts. EXPECT is used because gtest's ASSERT macros cannot stand in a constructor.
    EXPECT_EQ(CRNOTRSAppendStartPacket(sa, start), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(sb, start, reply), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(sa, reply, confirm), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(sb, confirm, none), 0);
    a = std::make_shared<HVXCryptoneOTRSession>(sa, "hvxotr-200-0");
    b = std::make_shared<HVXCryptoneOTRSession>(sb, "hvxotr-200-0");
  }
};

}  // namespace

TEST(HVXCryptoneOTRSessionPair, ProtectsForThePeerAndRefusesWhatDoesNotOpen) {
  CryptoneOTRSessionPairFixture pair;
  std::shared_ptr<HVXOTRSession> sender = pair.a, receiver = pair.b;
  const std::vector<uint8_t> payload = {1, 2, 3, 4};
  // The leading 9 shows that sealing appends to the buffer. It must be erased before opening,
  // since it is no part of the message.
  std::vector<uint8_t> sealed = {9};
  ASSERT_EQ(sender->signAndProtect(payload, sealed), 0);
  ASSERT_EQ(sealed.front(), 9) << "appended";
  sealed.erase(sealed.begin());
  std::vector<uint8_t> opened;
  ASSERT_EQ(receiver->verifyAndExpose(sealed, opened), 0);
  EXPECT_EQ(opened, payload);
  // A refused replay must leave the output as it was, so the 7 stays alone.
  std::vector<uint8_t> again = {7};
  EXPECT_EQ(receiver->verifyAndExpose(sealed, again), kCRNOTRStatusReplayed);
  EXPECT_EQ(again, std::vector<uint8_t>{7});
  std::vector<uint8_t> ownMessage;
  EXPECT_EQ(sender->verifyAndExpose(sealed, ownMessage), kCRNOTRStatusAuthFailed) << "a side cannot open its own";
  EXPECT_NE(pair.a->description().find("hvxotr-200-0 ready"), std::string::npos) << pair.a->description();
}
