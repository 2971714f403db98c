/*
 * Drives pairs of CRNOTRSession objects against each other through the CRNOTRS functions, carrying
 * the packets by hand in memory. A start packet yields a reply, the reply yields a confirmation,
 * and from then on messages protected on one side are opened on the other. The helpers wrap those
 * calls and check their statuses, so a test mostly states which packet goes where and what comes
 * back. The tests then disturb that path with restarts, crossed starts, reloads from serialised
 * state, altered packets, replays and null sessions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"

namespace {

using OTRBytes = std::vector<uint8_t>;

OTRBytes otrTextBytes(const std::string& text) { return OTRBytes(text.begin(), text.end()); }

// Two devices' identities of one class, and a session on each side.
struct OTRSessionPair {
  std::shared_ptr<CRNFullIdentity> a, b;
  std::shared_ptr<CRNOTRSession> sa, sb;

  explicit OTRSessionPair(CRNProtClass protClass) {
    a = CRNFullIdentityCreateWithProtClass(protClass, nullptr);
    b = CRNFullIdentityCreateWithProtClass(protClass, nullptr);
    // Both identities must exist before either session, because a session takes its own side's
    // full identity and the public half of the other's.
    sa = CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr);
    sb = CRNFullIdentityCreateOTRSessionWithFlags(b, CRNPublicIdentityCopyFromPrivate(a, nullptr), 2, nullptr);
  }
};

// Hands a packet to `to` and answers its reply, failing the test on a non-zero status.
OTRBytes otrDeliver(const std::shared_ptr<CRNOTRSession>& to, const OTRBytes& packet) {
  // EXPECT and not ASSERT below: the ASSERT macros return without a value, so they need a void
  // function.
  OTRBytes reply;
  EXPECT_EQ(CRNOTRSProcessPacket(to, packet, reply), 0);
  return reply;
}

// Runs start -> reply -> confirmation -> empty answer, checking readiness at each step.
void otrHandshake(const std::shared_ptr<CRNOTRSession>& initiator, const std::shared_ptr<CRNOTRSession>& responder,
                  bool restart = false) {
  // A failed ASSERT leaves just this helper, and the calling test goes on after it.
  OTRBytes start;
  ASSERT_EQ(restart ? CRNOTRSAppendRestartPacket(initiator, start) : CRNOTRSAppendStartPacket(initiator, start), 0);
  // This holds for a restart too: a session that was ready stops being ready once it has issued a
  // new start.
  EXPECT_FALSE(CRNOTRSGetIsReadyForMessages(initiator));
  OTRBytes reply = otrDeliver(responder, start);
  ASSERT_FALSE(reply.empty());
  // After a restart the responder may still have been ready under the old keys; answering the new
  // start must end that.
  EXPECT_FALSE(CRNOTRSGetIsReadyForMessages(responder)) << "not before the initiator confirms";
  OTRBytes confirm = otrDeliver(initiator, reply);
  ASSERT_FALSE(confirm.empty());
  EXPECT_TRUE(CRNOTRSGetIsReadyForMessages(initiator));
  EXPECT_TRUE(otrDeliver(responder, confirm).empty()) << "a ready side with nothing to say answers nothing";
  EXPECT_TRUE(CRNOTRSGetIsReadyForMessages(responder));
}

OTRBytes otrProtect(const std::shared_ptr<CRNOTRSession>& session, const OTRBytes& payload) {
  OTRBytes out;
  EXPECT_EQ(CRNOTRSSignAndProtectMessage(session, payload, out), 0);
  return out;
}

// The status of opening `message`; on success also checks the payload.
int32_t otrOpen(const std::shared_ptr<CRNOTRSession>& session, const OTRBytes& message, const OTRBytes& payload) {
  // Opening appends to the buffer, and the marker byte proves it. On success the payload follows
  // 0xEE, so "hello" leaves six bytes and the comparison starts at the second one.
  OTRBytes out = {0xEE};
  int32_t status = CRNOTRSVerifyAndExposeMessage(session, message, out);
  if (status == 0) {
    EXPECT_EQ(OTRBytes(out.begin() + 1, out.end()), payload);
  } else {
    EXPECT_EQ(out, OTRBytes{0xEE}) << "a failure leaves the buffer as it was";
  }
  return status;
}

// Writes the session out and builds a new one from the bytes. The session passed in is left as it
// is, so a caller that wants to go on with the rebuilt side alone must overwrite its own pointer.
std::shared_ptr<CRNOTRSession> otrReload(const std::shared_ptr<CRNOTRSession>& session) {
  OTRBytes blob;
  EXPECT_EQ(CRNOTRSAppendSerialization(session, blob), 0);
  CRNError error;
  auto rebuilt = CRNOTRSessionCreateFromData(blob, &error);
  EXPECT_TRUE(rebuilt) << error.description();
  return rebuilt;
}

// Empty fixture whose job is to carry the protection class as the test parameter.
class CRNOTRSessionClasses : public ::testing::TestWithParam<CRNProtClass> {};

}  // namespace

TEST_P(CRNOTRSessionClasses, HandshakeThenMessagesBothWays) {
  OTRSessionPair pair(GetParam());
  ASSERT_TRUE(pair.sa && pair.sb);
  OTRBytes early;
  // No keys are agreed before the handshake, so protecting a message must be refused with a status
  // of its own.
  EXPECT_EQ(CRNOTRSSignAndProtectMessage(pair.sa, otrTextBytes("x"), early), kCRNOTRStatusNotReady);
  otrHandshake(pair.sa, pair.sb);
  // The empty payload is a valid message: it must open with status 0 and add nothing to the
  // buffer. The 17000-byte one covers a length far beyond a single cipher block.
  for (const std::string& text : std::vector<std::string>{"", "hello", std::string(17000, 'q')}) {
    EXPECT_EQ(otrOpen(pair.sb, otrProtect(pair.sa, otrTextBytes(text)), otrTextBytes(text)), 0) << text.size();
    EXPECT_EQ(otrOpen(pair.sa, otrProtect(pair.sb, otrTextBytes(text)), otrTextBytes(text)), 0) << text.size();
  }
}

INSTANTIATE_TEST_SUITE_P(EachClass, CRNOTRSessionClasses,
                         ::testing::Values(CRNProtClass::A, CRNProtClass::C, CRNProtClass::D));

TEST(CRNOTRSessionHandshake, RestartRekeysAndOldKeysStopOpening) {
  OTRSessionPair pair(CRNProtClass::D);
  otrHandshake(pair.sa, pair.sb);
  // Made under the first keys and kept aside, to be opened after the rekey.
  OTRBytes before = otrProtect(pair.sa, otrTextBytes("before"));
  // Either side may restart; here the responder of the first exchange does.
  otrHandshake(pair.sb, pair.sa, /*restart=*/true);
  EXPECT_EQ(otrOpen(pair.sb, otrProtect(pair.sa, otrTextBytes("after")), otrTextBytes("after")), 0);
  EXPECT_EQ(otrOpen(pair.sa, otrProtect(pair.sb, otrTextBytes("back")), otrTextBytes("back")), 0);
  // The status is AuthFailed and not Replayed: this message was never opened before, so what stops
  // it is that the session no longer opens under the old keys.
  EXPECT_EQ(otrOpen(pair.sb, before, otrTextBytes("before")), kCRNOTRStatusAuthFailed);
}

TEST(CRNOTRSessionHandshake, BothStartingAtOnceStillConverges) {
  OTRSessionPair pair(CRNProtClass::C);
  OTRBytes startA, startB;
  // Both starts are made before either is delivered, so each side already has one outstanding when
  // the other's arrives.
  ASSERT_EQ(CRNOTRSAppendStartPacket(pair.sa, startA), 0);
  ASSERT_EQ(CRNOTRSAppendStartPacket(pair.sb, startB), 0);
  // otrDeliver checks the status as well, so the side that passes over the incoming start must do
  // so with 0 and an empty reply, not with an error.
  OTRBytes replyFromB = otrDeliver(pair.sb, startA);
  OTRBytes replyFromA = otrDeliver(pair.sa, startB);
  // Exactly one side answers as responder; the other keeps its own start.
  ASSERT_NE(replyFromA.empty(), replyFromB.empty());
  // An empty reply marks the side that stays initiator. If A answered nothing, B's reply goes to A
  // and A's confirmation goes to B; otherwise the roles are swapped. The test accepts either
  // outcome.
  auto& responderReply = replyFromA.empty() ? replyFromB : replyFromA;
  auto& initiator = replyFromA.empty() ? pair.sa : pair.sb;
  auto& responder = replyFromA.empty() ? pair.sb : pair.sa;
  OTRBytes confirm = otrDeliver(initiator, responderReply);
  EXPECT_TRUE(otrDeliver(responder, confirm).empty());
  ASSERT_TRUE(CRNOTRSGetIsReadyForMessages(pair.sa) && CRNOTRSGetIsReadyForMessages(pair.sb));
  EXPECT_EQ(otrOpen(pair.sb, otrProtect(pair.sa, otrTextBytes("m")), otrTextBytes("m")), 0);
}

TEST(CRNOTRSessionHandshake, ClassLockedRefusesANewSession) {
  // Both class A identities are made before the query is installed, so the refusal below comes
  // from creating the session.
  auto own = CRNFullIdentityCreateWithProtClass(CRNProtClass::A, nullptr);
  auto peer = CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::A, nullptr), nullptr);
  // The query is set for the whole process and not for one session. It has to be cleared before
  // the test ends, or class A would still count as locked in later tests.
  CRNOTRSetProtClassLockedQuery([](CRNProtClass protClass) { return protClass == CRNProtClass::A; });
  CRNError error;
  EXPECT_FALSE(CRNFullIdentityCreateOTRSessionWithFlags(own, peer, 2, &error));
  EXPECT_EQ(error.code, kCRNErrorInteractionNotAllowed);
  auto classD = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  EXPECT_TRUE(CRNFullIdentityCreateOTRSessionWithFlags(classD, peer, 2, nullptr)) << "only the locked class";
  CRNOTRSetProtClassLockedQuery(nullptr);
  // The same identity works again once the query is gone, so the earlier refusal did it no harm.
  EXPECT_TRUE(CRNFullIdentityCreateOTRSessionWithFlags(own, peer, 2, nullptr));
  // The identity object outlives its keychain item here. Creating a session from it then fails
  // with a different code from the locked case, so callers can tell "try again later" from "gone".
  CRNFIPurgeFromKeychain(own, nullptr);
  EXPECT_FALSE(CRNFullIdentityCreateOTRSessionWithFlags(own, peer, 2, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
}

// Reloading at each step of the handshake: the rebuilt side carries on where it stood.
TEST(CRNOTRSessionSerialisation, RebuiltAtEachStepCarriesOn) {
  // Each pass takes a fresh pair and reloads one side at one point. The test goes on with the
  // rebuilt session alone, so whatever the next step needs must have come through the blob: at 0,
  // for instance, what the initiator needs to match the coming reply to its start.
  for (int reloadAt = 0; reloadAt < 4; ++reloadAt) {
    SCOPED_TRACE(reloadAt);
    OTRSessionPair pair(CRNProtClass::D);
    OTRBytes start;
    ASSERT_EQ(CRNOTRSAppendStartPacket(pair.sa, start), 0);
    if (reloadAt == 0) pair.sa = otrReload(pair.sa);  // initiator waiting for the reply
    OTRBytes reply = otrDeliver(pair.sb, start);
    if (reloadAt == 1) pair.sb = otrReload(pair.sb);  // responder waiting for the confirmation
    OTRBytes confirm = otrDeliver(pair.sa, reply);
    if (reloadAt == 2) pair.sa = otrReload(pair.sa);  // initiator ready
    EXPECT_TRUE(otrDeliver(pair.sb, confirm).empty());
    if (reloadAt == 3) pair.sb = otrReload(pair.sb);  // responder ready
    ASSERT_TRUE(CRNOTRSGetIsReadyForMessages(pair.sa) && CRNOTRSGetIsReadyForMessages(pair.sb));
    // Messages go both ways, so a reload that kept the state of one direction alone would show up.
    EXPECT_EQ(otrOpen(pair.sb, otrProtect(pair.sa, otrTextBytes("a")), otrTextBytes("a")), 0);
    EXPECT_EQ(otrOpen(pair.sa, otrProtect(pair.sb, otrTextBytes("b")), otrTextBytes("b")), 0);
  }
}

TEST(CRNOTRSessionSerialisation, TwoRebuildsOfOneBlobNeverShareANonce) {
  OTRSessionPair pair(CRNProtClass::C);
  otrHandshake(pair.sa, pair.sb);
  OTRBytes blob;
  ASSERT_EQ(CRNOTRSAppendSerialization(pair.sa, blob), 0);
  // Both copies start from the same keys and the same send position, as when one saved state is
  // restored twice.
  auto first = CRNOTRSessionCreateFromData(blob, nullptr);
  auto second = CRNOTRSessionCreateFromData(blob, nullptr);
  ASSERT_TRUE(first && second);
  OTRBytes payload = otrTextBytes("same bytes");
  OTRBytes m1 = otrProtect(first, payload), m2 = otrProtect(second, payload);
  ASSERT_EQ(m1.size(), m2.size());
  // Bytes 2 to 9 of a message hold the epoch. With equal epochs, the two copies would protect
  // their first messages under the same key, epoch and counter, and so repeat a nonce.
  EXPECT_NE(OTRBytes(m1.begin() + 2, m1.begin() + 10), OTRBytes(m2.begin() + 2, m2.begin() + 10))
      << "each rebuild draws its own epoch";
  EXPECT_NE(m1, m2);
  EXPECT_EQ(otrOpen(pair.sb, m1, payload), 0);
  // The receiver takes m2 after m1 although both copies began at the same position, so replays are
  // told apart by epoch and not by counter alone.
  EXPECT_EQ(otrOpen(pair.sb, m2, payload), 0);
  EXPECT_EQ(otrOpen(pair.sb, m2, payload), kCRNOTRStatusReplayed);
}

TEST(CRNOTRSessionSerialisation, ReplayWindowSurvivesAReload) {
  OTRSessionPair pair(CRNProtClass::D);
  otrHandshake(pair.sa, pair.sb);
  OTRBytes message = otrProtect(pair.sa, otrTextBytes("once"));
  ASSERT_EQ(otrOpen(pair.sb, message, otrTextBytes("once")), 0);
  // The opening above marked the message as seen in pair.sb. The rebuilt receiver can refuse it
  // only if that mark was written to the blob.
  EXPECT_EQ(otrOpen(otrReload(pair.sb), message, otrTextBytes("once")), kCRNOTRStatusReplayed);
}

TEST(CRNOTRSessionSerialisation, BadBlobsAreRefusedWithACode) {
  OTRSessionPair pair(CRNProtClass::D);
  otrHandshake(pair.sa, pair.sb);
  otrOpen(pair.sb, otrProtect(pair.sa, otrTextBytes("w")), otrTextBytes("w"));  // a replay window to write
  OTRBytes blob;
  ASSERT_EQ(CRNOTRSAppendSerialization(pair.sb, blob), 0);
  OTRBytes trailing = blob;
  trailing.push_back(0);
  // Byte 0 belongs to the magic, byte 4 is the version and byte 5 the phase. Each edit starts from
  // the same good blob, so each case has one reason to fail. An unknown version gets its own code,
  // which separates an unfamiliar format from damaged data.
  OTRBytes badMagic = blob;
  badMagic[0] ^= 1;
  OTRBytes badVersion = blob;
  badVersion[4] = 9;
  OTRBytes badPhase = blob;
  badPhase[5] = 7;
  const struct {
    const char* name;
    OTRBytes data;
    int64_t code;
  } cases[] = {
      {"empty", {}, kCRNErrorMalformedData},
      {"truncated by one", OTRBytes(blob.begin(), blob.end() - 1), kCRNErrorMalformedData},
      {"half", OTRBytes(blob.begin(), blob.begin() + blob.size() / 2), kCRNErrorMalformedData},
      {"trailing byte", trailing, kCRNErrorMalformedData},
      {"magic", badMagic, kCRNErrorMalformedData},
      {"version", badVersion, kCRNErrorUnsupportedFormat},
      {"phase", badPhase, kCRNErrorMalformedData},
  };
  for (const auto& c : cases) {
    // A new error object per case keeps the code of one case from passing for the next.
    CRNError error;
    EXPECT_FALSE(CRNOTRSessionCreateFromData(c.data, &error)) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
  }
}

TEST(CRNOTRSessionFailures, BadInputFailsWithAStatusAndChangesNothing) {
  OTRSessionPair pair(CRNProtClass::D);
  // An unrelated pair: its packets are well formed and signed, but by identities that pair.sb was
  // not created with.
  OTRSessionPair stranger(CRNProtClass::D);
  OTRBytes start;
  ASSERT_EQ(CRNOTRSAppendStartPacket(pair.sa, start), 0);
  OTRBytes strangerStart;
  ASSERT_EQ(CRNOTRSAppendStartPacket(stranger.sa, strangerStart), 0);
  OTRBytes badSignature = start;
  badSignature.back() ^= 0x40;
  OTRBytes badVersion = start;
  badVersion[0] = 2;
  // Version 1 and type 3 make this look like a confirmation, so it is refused for its timing and
  // not for its form.
  OTRBytes strayConfirm(18, 0x01);
  strayConfirm[1] = 3;
  const struct {
    const char* name;
    OTRBytes packet;
    int32_t status;
  } handshakeCases[] = {
      {"start of another device", strangerStart, kCRNOTRStatusBadSignature},
      {"signature changed", badSignature, kCRNOTRStatusBadSignature},
      {"truncated start", OTRBytes(start.begin(), start.end() - 1), kCRNOTRStatusMalformed},
      {"one byte", OTRBytes{1}, kCRNOTRStatusMalformed},
      {"unknown version", badVersion, kCRNOTRStatusUnsupported},
      {"unknown type", OTRBytes{1, 9}, kCRNOTRStatusUnsupported},
      {"confirmation before any start", strayConfirm, kCRNOTRStatusUnexpectedPacket},
  };
  for (const auto& c : handshakeCases) {
    // The marker shows that a refused packet writes no reply. All cases go to the same pair.sb,
    // which must still accept the genuine start afterwards, so none of them may move its state.
    OTRBytes reply = {0xEE};
    EXPECT_EQ(CRNOTRSProcessPacket(pair.sb, c.packet, reply), c.status) << c.name;
    EXPECT_EQ(reply, OTRBytes{0xEE}) << c.name;
    EXPECT_FALSE(CRNOTRSGetIsReadyForMessages(pair.sb)) << c.name;
  }
  OTRBytes reply = otrDeliver(pair.sb, start);
  OTRBytes forgedReply = reply;
  forgedReply[5] ^= 1;  // the responder's ephemeral key no longer matches its signature
  OTRBytes out;
  // A refused reply must leave the initiator waiting, because the genuine reply is delivered to it
  // next and has to work.
  EXPECT_EQ(CRNOTRSProcessPacket(pair.sa, forgedReply, out), kCRNOTRStatusBadSignature);
  OTRBytes confirm = otrDeliver(pair.sa, reply);
  OTRBytes forgedConfirm = confirm;
  forgedConfirm.back() ^= 1;
  EXPECT_EQ(CRNOTRSProcessPacket(pair.sb, forgedConfirm, out), kCRNOTRStatusAuthFailed);
  // pair.sa became ready when it took this same reply above, so a second copy comes at the wrong
  // time.
  EXPECT_EQ(CRNOTRSProcessPacket(pair.sa, reply, out), kCRNOTRStatusUnexpectedPacket) << "a reply it did not await";
  otrDeliver(pair.sb, confirm);
  ASSERT_TRUE(CRNOTRSGetIsReadyForMessages(pair.sb));

  OTRBytes payload = otrTextBytes("payload");
  OTRBytes message = otrProtect(pair.sa, payload);
  OTRBytes tampered = message;
  tampered[20] ^= 1;
  OTRBytes tamperedCounter = message;
  // Byte 17 lies in the counter, which is covered by the authentication just as the ciphertext is.
  tamperedCounter[17] ^= 1;
  OTRBytes strangerMessage;
  // stranger.sa still has the start from the top of the test outstanding; the one made in here
  // takes its place.
  otrHandshake(stranger.sa, stranger.sb);
  strangerMessage = otrProtect(stranger.sa, payload);
  const struct {
    const char* name;
    OTRBytes message;
    int32_t status;
  } messageCases[] = {
      {"ciphertext changed", tampered, kCRNOTRStatusAuthFailed},
      {"counter changed", tamperedCounter, kCRNOTRStatusAuthFailed},
      {"truncated", OTRBytes(message.begin(), message.end() - 1), kCRNOTRStatusAuthFailed},
      {"shorter than a header and tag", OTRBytes(message.begin(), message.begin() + 33), kCRNOTRStatusMalformed},
      {"from another pair", strangerMessage, kCRNOTRStatusAuthFailed},
      {"a handshake packet", start, kCRNOTRStatusUnexpectedPacket},
  };
  // The 33-byte prefix is refused for its length alone. The message cut by one byte is still long
  // enough to be tried, so it fails authentication instead.
  for (const auto& c : messageCases) EXPECT_EQ(otrOpen(pair.sb, c.message, payload), c.status) << c.name;
  EXPECT_EQ(otrOpen(pair.sb, message, payload), 0) << "the failures above did not use up the counter";
  EXPECT_EQ(otrOpen(pair.sb, message, payload), kCRNOTRStatusReplayed);
}

TEST(CRNOTRSessionFailures, ReplayWindowTakesLateMessagesOnce) {
  OTRSessionPair pair(CRNProtClass::D);
  otrHandshake(pair.sa, pair.sb);
  std::vector<OTRBytes> sent;
  for (int i = 0; i < 70; ++i) sent.push_back(otrProtect(pair.sa, otrTextBytes(std::to_string(i))));
  // Opening 69 first puts the newest message at the head of the window, which spans 64 messages:
  // 69 - 63 = 6 is still accepted, while 5 is one too old. A message behind the window gets the
  // Replayed status even though it was never opened, since the receiver can no longer tell.
  EXPECT_EQ(otrOpen(pair.sb, sent[69], otrTextBytes("69")), 0);
  EXPECT_EQ(otrOpen(pair.sb, sent[10], otrTextBytes("10")), 0) << "late but inside the window";
  EXPECT_EQ(otrOpen(pair.sb, sent[10], otrTextBytes("10")), kCRNOTRStatusReplayed);
  EXPECT_EQ(otrOpen(pair.sb, sent[5], otrTextBytes("5")), kCRNOTRStatusReplayed) << "older than the window";
  EXPECT_EQ(otrOpen(pair.sb, sent[6], otrTextBytes("6")), 0) << "the oldest the window still holds";
}

TEST(CRNOTRSessionFailures, NullSessionAnswersParam) {
  // A null session is answered with a status, and a null identity with a null session, even when
  // there is no error object to fill.
  OTRBytes out;
  EXPECT_EQ(CRNOTRSAppendStartPacket(nullptr, out), kCRNOTRStatusParam);
  EXPECT_EQ(CRNOTRSProcessPacket(nullptr, out, out), kCRNOTRStatusParam);
  EXPECT_EQ(CRNOTRSAppendSerialization(nullptr, out), kCRNOTRStatusParam);
  EXPECT_FALSE(CRNOTRSGetIsReadyForMessages(nullptr));
  EXPECT_FALSE(CRNFullIdentityCreateOTRSessionWithFlags(nullptr, nullptr, 2, nullptr));
}
