// The peer's pushes to a calling session whose conference lists two devices of the peer: the
// checks each push kind runs (own token, peer listed, token listed) and their lines; an accept
// narrows the conference, cancels the other device with reason 8 and hands an inline relay to
// the link; rejects cancel with reason 10 unless their reason is 4, 5 or 11; a relay update
// reaches the link with exactly the fields present; a relay cancel, a cancel and a message
// change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/session/HVXInvitationIncomingDictionaries.h"
#include "platform/strings/Base64Data.h"
#include "tests/HVXAgent/relaytest/InvitationSessionIncomingWorld.h"

namespace {

using namespace hvx::relaytest::testing;
using hvx::relaytest::HVXInvitationInlineRelayRequest;
using hvx::relaytest::HVXInvitationRelayUpdateDictionary;

// Pushes go straight into the registry's listener methods as if one of the peer's devices had sent
// them, and the outcome is read from log lines, metrics, sent cancels, the peer list and a
// scripted link. A table says for each kind which checks it runs and which lines it logs, and a
// nested loop plays each kind against the checks it has. The tests after that look at single
// effects and fill in the arguments by hand where the common push helper is not enough. The last
// two call the dictionary builders directly, without a session.
enum class IncomingAnswersKind { accept, reject, cancel, message, relayInitiate, relayUpdate, relayCancel };

// One row per push kind. The flags say which checks the kind has, so the loop skips a condition
// instead of expecting a refusal that never comes.
struct IncomingAnswersRow {
  IncomingAnswersKind kind;
  const char* name;
  // When true, a push carrying this device's own token is dropped before its arrival is logged.
  bool checksOwnToken;    // A
  // When true, the token must belong to a listed peer. This check comes after the arrival line,
  // unlike the other two.
  bool checksTokenKnown;  // E
  // Logged when the peer ID is not listed. IDs appear by length, so "UNKNOWN" shows as <7 chars>.
  const char* refusal;    // C
  const char* arrival;
  // Counts only for a push that passes its checks; a refused one leaves both devices listed.
  bool narrows;  // the conference keeps only the sender
};

// The texts must match what is logged down to the spacing, such as the two blanks in the reject
// line, so a change on either side needs the same change on the other.
const std::vector<IncomingAnswersRow> kIncomingAnswersRows = {
    {IncomingAnswersKind::accept, "accept", true, true,
     "Ignoring this accept, no peers with peerID <7 chars> in conferenceID <4 chars>",
     "Received accept push from: <12 chars> (<4 chars>)   video", true},
    {IncomingAnswersKind::reject, "reject", false, true,
     "Ignoring this reject, no peers with peerID <7 chars> conferenceID <4 chars>",
     "Received reject push from: <12 chars>  (<4 chars>)", false},
    {IncomingAnswersKind::cancel, "cancel", false, false,
     "Ignoring this cancel, no peers with peerID <7 chars> conferenceID <4 chars>",
     "Received cancel push from: <12 chars> (<4 chars>)", false},
    {IncomingAnswersKind::message, "message", false, false,
     "Ignoring this message, no peers with peerID <7 chars> conferenceID <4 chars>",
     "Received generic message push from: <12 chars> (<4 chars>)", false},
    {IncomingAnswersKind::relayInitiate, "relay initiate", true, true,
     "Ignoring this relay initiate, no peers with peerID <7 chars> in conferenceID <4 chars>",
     "Received relay initate push from: <12 chars> (<4 chars>)", true},
    {IncomingAnswersKind::relayUpdate, "relay update", true, true,
     "Ignoring this relay update, no peers with peerID <7 chars> in conferenceID <4 chars>",
     "Received relay update push from: <12 chars> (<4 chars>)", true},
    {IncomingAnswersKind::relayCancel, "relay cancel", false, false,
     "Ignoring this relay cancel, no peers with peerID <7 chars> in conferenceID <4 chars>",
     "Received relay cancel push from: <12 chars> (<4 chars>)", false},
};

// A calling session whose conference lists the peer's two devices.
class InvitationIncomingAnswersSession {
 public:
  // Both devices have to be listed before a push comes in, as an unlisted sender is refused. The
  // second one is there to show whether it gets cancelled, dropped or kept.
  InvitationIncomingAnswersSession() {
    w.makeSession();
    w.listPeers({incomingPeerEntry(kIncomingCallerID, kIncomingCallerToken),
                 incomingPeerEntry(kIncomingOtherDeviceID, kIncomingOtherToken)});
  }
  // Builds the arguments for the kind, passes them to the matching registry method and returns its
  // result. With a callback, the client info starts as an empty dictionary that the callback may
  // fill or replace; without one it stays as the world built it.
  HVXInvitationPushHandlerListener::Result push(IncomingAnswersKind kind, const std::string& peerID,
                                                const std::optional<hvx::Data>& token,
                                                const std::function<void(hvx::Value*)>& clientInfo = nullptr) {
    auto& r = *w.world.registry;
    // Generic because each kind has its own argument type. It changes and returns a copy.
    const auto withInfo = [&](auto a) {
      if (clientInfo) {
        // Must be filled first, since the next line dereferences it to give the callback a value
        // to work on.
        a.clientInfo = hvx::Value(hvx::ValueDictionary{});
        clientInfo(&*a.clientInfo);
      }
      return a;
    };
    switch (kind) {
      case IncomingAnswersKind::accept:
        return r.handlerSessionAccepted(nullptr, withInfo(w.from<HVXInvitationAcceptArguments>(peerID, token)));
      case IncomingAnswersKind::reject:
        return r.handlerSessionRejected(nullptr, withInfo(w.from<HVXInvitationRejectArguments>(peerID, token)));
      case IncomingAnswersKind::cancel:
        return r.handlerSessionCancelled(nullptr, withInfo(w.from<HVXInvitationCancelArguments>(peerID, token)));
      case IncomingAnswersKind::message:
        return r.handlerIncomingMessage(nullptr, withInfo(w.from<HVXInvitationSendMessageArguments>(peerID, token)));
      case IncomingAnswersKind::relayInitiate:
        return r.handlerRelayInitiated(nullptr, withInfo(w.from<HVXInvitationRelayInitiateArguments>(peerID, token)));
      case IncomingAnswersKind::relayUpdate:
        return r.handlerRelayUpdated(nullptr, withInfo(w.from<HVXInvitationRelayUpdateArguments>(peerID, token)));
      case IncomingAnswersKind::relayCancel:
        return r.handlerRelayCancelled(nullptr, withInfo(w.from<HVXInvitationRelayCancelArguments>(peerID, token)));
    }
    // Each kind returns inside the switch, so only a value outside the enum gets here.
    return std::nullopt;
  }
  // A conference without a list counts as 0, so it fails the checks for 1 or 2 devices instead of
  // dereferencing null.
  size_t listedCount() const { return w.listedPeers() ? w.listedPeers()->size() : 0; }
  // The peer IDs of the cancels sent, with each cancel's reason.
  std::vector<std::pair<int64_t, std::vector<std::string>>> cancels() const {
    std::vector<std::pair<int64_t, std::vector<std::string>>> found;
    for (const auto& cancel : w.sent<HVXCancelMessage>()) {
      std::vector<std::string> ids;
      for (const hvx::Value& pair : cancel->peers().value_or(hvx::Value::Array{})) {
        const hvx::Value* id = pair.dictionaryValue() ? pair.dictionaryValue()->find("id") : nullptr;
        // Entries without a text ID are left out, so the ID list comes out short and the
        // comparison in the test fails.
        if (id && id->stringValue()) ids.push_back(*id->stringValue());
      }
      // A cancel without a reason shows up as -99, which cannot be mistaken for the 8 or 10 that
      // the tests expect.
      found.emplace_back(cancel->reason().value_or(-99), ids);
    }
    return found;
  }

  InvitationSessionIncomingWorld w;
};

}  // namespace

// Four conditions for accept, relay initiate and relay update, three for reject and two for each
// of the others make 21 runs. In each run one thing at most is wrong, either the ID or the token,
// so the refusal line points at a single check.
TEST(InvitationIncomingAnswersChecks, EachKindRunsItsChecksInOrder) {
  enum class Condition { ownToken, unlistedPeer, unlistedToken, passes };
  for (const IncomingAnswersRow& row : kIncomingAnswersRows) {
    for (Condition condition :
         {Condition::ownToken, Condition::unlistedPeer, Condition::unlistedToken, Condition::passes}) {
      if (condition == Condition::ownToken && !row.checksOwnToken) continue;
      if (condition == Condition::unlistedToken && !row.checksTokenKnown) continue;
      // A new session for each run, because a passing accept or relay push shortens the peer list
      // and would spoil the next run.
      InvitationIncomingAnswersSession s;
      const std::string peer = condition == Condition::unlistedPeer ? "UNKNOWN" : kIncomingCallerID;
      const hvx::Data token = condition == Condition::ownToken        ? kIncomingOwnToken
                              : condition == Condition::unlistedToken ? hvx::Data{0xde, 0xad}
                                                                      : kIncomingCallerToken;
      const std::string label = std::string(row.name) + " / condition " + std::to_string(static_cast<int>(condition));
      // A refusal is only logged; the result carries no error, whichever check stopped the push.
      EXPECT_EQ(s.push(row.kind, peer, token), std::nullopt) << label;
      EXPECT_EQ(s.w.linesWith("Received push to myself, from myself - ignoring"),
                condition == Condition::ownToken ? 1u : 0u)
          << label;
      EXPECT_EQ(s.w.linesWith(row.refusal), condition == Condition::unlistedPeer ? 1u : 0u) << label;
      // An unlisted token is found out only after the arrival has been logged, so it counts as
      // arrived. The own token and an unlisted peer stop the push before that line.
      const bool arrives = condition == Condition::unlistedToken || condition == Condition::passes;
      EXPECT_EQ(s.w.linesWith(row.arrival), arrives ? 1u : 0u) << label;
      EXPECT_EQ(s.w.linesWith("Response from token (<4 chars>) not in this conference set"),
                condition == Condition::unlistedToken ? 1u : 0u)
          << label;
      // A passing relay update leaves 1 device and a passing reject 2. A push that any check stops
      // also leaves 2, even for a kind that narrows.
      EXPECT_EQ(s.listedCount(), condition == Condition::passes && row.narrows ? 1u : 2u) << label;
      if (condition == Condition::ownToken && row.kind == IncomingAnswersKind::accept) {
        EXPECT_EQ(s.w.linesWith("=== processAcceptPushWithHandler ==="), 0u) << "the own token is refused first";
      }
    }
  }
}

// Client info with "r" gets this accept past the peer list although UNKNOWN is not on it. The
// token check still runs and ends the push, so nothing is cancelled or narrowed.
TEST(InvitationIncomingAnswersChecks, AReinitiateAcceptFromAnUnlistedPeerSkipsTheListButNotTheTokens) {
  InvitationIncomingAnswersSession s;
  s.push(IncomingAnswersKind::accept, "UNKNOWN", kIncomingCallerToken, [](hvx::Value* info) {
    *info = hvx::Value(hvx::ValueDictionary{{"r", hvx::Value(hvx::Data{1})}});
  });
  EXPECT_EQ(s.w.linesWith("Ignoring this accept"), 0u);
  EXPECT_EQ(s.w.linesWith("Received accept push from: <7 chars> (<7 chars>)"), 1u);
  // The empty brackets are the tokens known for UNKNOWN. The token in the push is listed, but for
  // another peer ID, and that does not count.
  EXPECT_EQ(s.w.linesWith("Response from token (<4 chars>) not in this conference set: () (<7 chars>)"), 1u);
  EXPECT_TRUE(s.cancels().empty());
  EXPECT_EQ(s.listedCount(), 2u);
}

TEST(InvitationIncomingAnswersEffects, AnAcceptNarrowsTheConferenceAndCancelsTheOtherDevice) {
  InvitationIncomingAnswersSession s;
  auto link = std::make_shared<ScriptedRelayTestLink>();
  // With a link in place, the empty relay list at the end means that nothing was handed over, not
  // that there was nowhere to hand it.
  s.w.session->setHvxLink(link);
  s.push(IncomingAnswersKind::accept, kIncomingCallerID, kIncomingCallerToken, [](hvx::Value* info) {
    *info = hvx::Value(hvx::ValueDictionary{{"s", hvx::Value(hvx::Data{5, 0, 0, 0})}});
  });
  EXPECT_EQ(s.w.metricsNamed("PXQMTLogCallAcceptReceived"),
            (std::vector<std::vector<hvx::Value>>{{hvx::Value(0), hvx::Value(1), hvx::Value(1), hvx::Value(0)}}));
  const auto cancels = s.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].first, 8);
  EXPECT_EQ(cancels[0].second, std::vector<std::string>{kIncomingOtherDeviceID}) << "the accepting device is skipped";
  // The other device is off the list by now, so its cancel has to be addressed from the list as it
  // stood before the narrowing.
  ASSERT_EQ(s.listedCount(), 1u);
  EXPECT_EQ(*(*s.w.listedPeers())[0].dictionaryValue()->find("id")->stringValue(), kIncomingCallerID);
  EXPECT_TRUE(link->relayParameters.empty()) << "no relay type, no inline relay";
}

TEST(InvitationIncomingAnswersEffects, AnAcceptWithARelayTypeBringsUpTheRelayLink) {
  InvitationIncomingAnswersSession s;
  // Both relay addresses below are loopback, which is dropped unless local relays are allowed.
  s.w.world.setPreference("HVXRelayTestAllowLocalRelays", hvx::Value(true));
  auto link = std::make_shared<ScriptedRelayTestLink>();
  s.w.session->setHvxLink(link);
  HVXInvitationAcceptArguments a = s.w.from<HVXInvitationAcceptArguments>(kIncomingCallerID, kIncomingCallerToken);
  a.relayType = 1;
  // Parentheses give eight bytes of 0x4b; braces would give the two bytes 8 and 0x4b.
  a.relayConnectionID = hvx::Value(hvx::Data(8, 0x4b));
  a.relayTokenAllocReq = hvx::Value(hvx::Data(20, 0x52));
  a.peerRelayIP = hvx::Value(hvx::Data{127, 0, 0, 1});
  a.peerRelayPort = 3478;
  a.myRelayIP = hvx::Value(hvx::Data{127, 0, 0, 1});
  a.myRelayPort = 0;  // unusable: the own address is left out
  s.w.world.registry->handlerSessionAccepted(nullptr, a);
  // The link has the parameters as soon as the accept returns; only relay updates wait for the
  // engine.
  ASSERT_EQ(link->relayParameters.size(), 1u);
  const hvx::ValueDictionary& relay = link->relayParameters[0];
  EXPECT_EQ(relay.find("LDXRelayType")->int64Value(), 1);
  EXPECT_EQ(*relay.find("LDXRelayParameter_ConnectionID")->dataValue(), hvx::Data(8, 0x4b));
  EXPECT_EQ(*relay.find("LDXRelayParameter_PeerID")->stringValue(), kIncomingCallerID);
  EXPECT_EQ(relay.find("LDXRelayParameter_PeerRelayPort")->int64Value(), 3478);
  // Loopback is allowed in this test and the peer's equal address gets through, so it is the port
  // of 0 alone that keeps the own relay address out.
  EXPECT_EQ(relay.find("LDXRelayParameter_SelfRelayIP"), nullptr);
  EXPECT_EQ(relay.find("LDXRelayParameter_TransactionID"), nullptr) << "absent in the push";
  EXPECT_EQ(s.w.linesWith("Accept also had inline relay request for relay type: 1"), 1u);
}

TEST(InvitationIncomingAnswersEffects, RejectReasonsThatCancelTheOtherDevices) {
  struct Case {
    int32_t reason;
    bool cancels;
  };
  // The neighbours 10 and 12 and the negative value show that the exceptions are three exact
  // numbers and not a range. A reject with 0 cancels the other device, one with 11 sends nothing.
  for (const Case& c : {Case{4, false}, Case{5, false}, Case{11, false}, Case{0, true}, Case{1, true}, Case{10, true},
                        Case{12, true}, Case{-3, true}}) {
    InvitationIncomingAnswersSession s;
    // Built by hand, because push() lets a test change the client info but not the reason.
    HVXInvitationRejectArguments a = s.w.from<HVXInvitationRejectArguments>(kIncomingCallerID, kIncomingCallerToken);
    a.reason = c.reason;
    s.w.world.registry->handlerSessionRejected(nullptr, a);
    EXPECT_EQ(s.w.linesWith("Reject response: " + std::to_string(c.reason)), 1u) << c.reason;
    const auto cancels = s.cancels();
    ASSERT_EQ(cancels.size(), c.cancels ? 1u : 0u) << c.reason;
    if (c.cancels) {
      // The cancel's reason is fixed at 10 and not copied from the reject: 0, 1, 12 and -3 all
      // lead to it.
      EXPECT_EQ(cancels[0].first, 10) << c.reason;
      EXPECT_EQ(cancels[0].second, std::vector<std::string>{kIncomingOtherDeviceID}) << c.reason;
    }
    EXPECT_EQ(s.listedCount(), 2u) << "a reject leaves the peer list: " << c.reason;
  }
}

TEST(InvitationIncomingAnswersEffects, ARelayUpdateReachesTheLinkWithThePresentFields) {
  InvitationIncomingAnswersSession s;
  s.w.world.setPreference("HVXRelayTestAllowLocalRelays", hvx::Value(true));
  auto link = std::make_shared<ScriptedRelayTestLink>();
  s.w.session->setHvxLink(link);
  s.w.session->_setInitiatedConference(kIncomingConferenceKey);
  HVXInvitationRelayUpdateArguments a =
      s.w.from<HVXInvitationRelayUpdateArguments>(kIncomingCallerID, kIncomingCallerToken);
  a.relayType = 1;
  a.relayTokenChannelBind = hvx::Value(hvx::Data{0x77});
  a.peerRelayNATIP = hvx::Value(hvx::Data{127, 0, 0, 1});
  a.peerRelayNATPort = 40001;
  a.clientInfo = hvx::Value(hvx::ValueDictionary{{"remotePrimaryIdentifier", hvx::Value(std::string(""))}});
  s.w.world.registry->handlerRelayUpdated(nullptr, a);
  // The update is posted to the engine, so the link has nothing before this run.
  s.w.world.engine.runReady();
  ASSERT_EQ(link->updates.size(), 1u);
  const hvx::ValueDictionary& update = link->updates[0];
  // The size is what catches a field passed on although the push lacked it, such as a connection
  // ID; the lookups below would not notice one.
  EXPECT_EQ(update.size(), 5u) << "type, token, peer ID and the peer's relay-mapped address and port";
  EXPECT_EQ(*update.find("LDXRelayParameter_Token")->dataValue(), hvx::Data{0x77});
  EXPECT_EQ(update.find("LDXRelayParameter_PeerRelayNatPort")->int64Value(), 40001);
  EXPECT_EQ(update.find("LDXRelayParameter_RemotePrimaryId"), nullptr) << "an empty identifier";
  EXPECT_EQ(s.w.metricsNamed("PXQMTLogCallRelayUpdatedReceived"),
            (std::vector<std::vector<hvx::Value>>{{hvx::Value(0), hvx::Value(1), hvx::Value(1), hvx::Value(0)}}));
  // A relay update narrows the conference just as an accept does, from two devices to the sender.
  EXPECT_EQ(s.listedCount(), 1u);
}

// Runs once unlocked and once locked. Only the last of the four metric values follows the lock, 0
// and then 1.
TEST(InvitationIncomingAnswersEffects, ARelayInitiateRecordsTheLockAndTheInitiator) {
  for (bool locked : {false, true}) {
    InvitationIncomingAnswersSession s;
    // Locked before the push, because the metric takes the state at the time of arrival.
    if (locked) s.w.monitor->lock();
    HVXInvitationRelayInitiateArguments a =
        s.w.from<HVXInvitationRelayInitiateArguments>(kIncomingCallerID, kIncomingCallerToken);
    // This topic makes the call count as audio; the accept pushed with the world's own topic is
    // logged as video.
    a.topic = "com.vexlo.private.kq";
    s.w.world.registry->handlerRelayInitiated(nullptr, a);
    EXPECT_EQ(s.w.metricsNamed("PXQMTLogCallRelayInitiateReceived"),
              (std::vector<std::vector<hvx::Value>>{
                  {hvx::Value(0), hvx::Value(0), hvx::Value(0), hvx::Value(locked ? 1 : 0)}}))
        << "not an initiator, an audio call";
    EXPECT_EQ(s.listedCount(), 1u);
  }
}

TEST(InvitationIncomingAnswersEffects, ARelayCancelACancelAndAMessageChangeNothing) {
  InvitationIncomingAnswersSession s;
  auto link = std::make_shared<ScriptedRelayTestLink>();
  s.w.session->setHvxLink(link);
  // No token at all: these three kinds have no token check, so they get through to their handling
  // without one.
  s.push(IncomingAnswersKind::relayCancel, kIncomingCallerID, std::nullopt);
  s.push(IncomingAnswersKind::cancel, kIncomingCallerID, std::nullopt);
  s.push(IncomingAnswersKind::message, kIncomingCallerID, std::nullopt, [](hvx::Value* info) {
    *info = hvx::Value(hvx::ValueDictionary{{"info", hvx::Value(std::string("secret-body"))}});
  });
  EXPECT_EQ(link->stops, 0);
  EXPECT_TRUE(link->updates.empty());
  EXPECT_EQ(s.listedCount(), 2u);
  // The session stays registered under its key, so a cancel from one of the peer's devices does
  // not end it here.
  EXPECT_EQ(s.w.world.registry->sessionForKey(kIncomingConferenceKey), s.w.session);
  EXPECT_TRUE(s.w.world.delivery->held.empty());
  // The body "secret-body" has 11 characters, hence string(11). The key is logged as it is and
  // only the value is replaced.
  EXPECT_EQ(s.w.linesWith("Incoming message type: 0   info: {info: string(11)}"), 1u);
  EXPECT_EQ(s.w.linesWith("secret-body"), 0u) << "a message body is logged by its length";
}

TEST(InvitationIncomingDictionaries, TheRelayUpdateTakesOnlyWhatIsPresent) {
  // Goes into the client info as base64 text and has to come out of the dictionary as these two
  // bytes.
  const hvx::Data primary = {0x50, 0x51};
  struct Case {
    const char* name;
    // Sets only what the case is about. The loop fills in the peer ID for all cases beforehand,
    // which is why its key stands in each expected list.
    std::function<void(HVXInvitationRelayUpdateArguments&)> fill;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"nothing but the peer", [](auto&) {}, {"VZRelayParameter_PeerID"}},
      {"every field",
       [&](auto& a) {
         // The update writes a type only when the push has one, as the first case shows; the
         // inline relay request writes it in any case.
         a.relayType = 1;
         a.relayConnectionID = hvx::Value(hvx::Data{1});
         a.relayTransactionIDChannelBind = hvx::Value(hvx::Data{2});
         a.relayTokenChannelBind = hvx::Value(hvx::Data{3});
         a.relayBlob = hvx::Value(hvx::Data{4});
         a.peerRelayNATIP = hvx::Value(hvx::Data{8, 8, 4, 4});
         a.peerRelayNATPort = 3478;
         a.clientInfo =
             hvx::Value(hvx::ValueDictionary{{"remotePrimaryIdentifier", hvx::Value(PXStringFromBaseData(primary))}});
       },
       {"VZRelayType", "VZRelayParameter_ConnectionID", "VZRelayParameter_TransactionID", "VZRelayParameter_Token",
        "VZRelayParameter_PeerID", "VZRelayParameter_PeerRelayNatIP", "VZRelayParameter_PeerRelayNatPort",
        "VZRelayParameter_RelayBlob", "VZRelayParameter_RemotePrimaryId"}},
      {"an empty remote primary identifier",
       [](auto& a) {
         a.clientInfo = hvx::Value(hvx::ValueDictionary{{"remotePrimaryIdentifier", hvx::Value("")}});
       },
       {"VZRelayParameter_PeerID"}},
      {"a remote primary identifier that is not base64",
       [](auto& a) {
         // Neither character belongs to the base64 alphabet, so there are no bytes to pass on, and
         // the key is left out instead of carrying the undecoded text.
         a.clientInfo = hvx::Value(hvx::ValueDictionary{{"remotePrimaryIdentifier", hvx::Value("*?")}});
       },
       {"VZRelayParameter_PeerID"}},
      {"a relay-mapped address without its port",
       [](auto& a) {
         // Address and port go in together or not at all, so half a pair is dropped.
         a.peerRelayNATIP = hvx::Value(hvx::Data{8, 8, 4, 4});
       },
       {"VZRelayParameter_PeerID"}},
      {"a connection ID that is not bytes",
       [](auto& a) { a.relayConnectionID = hvx::Value(12); },
       {"VZRelayParameter_PeerID"}},
  };
  for (const Case& c : cases) {
    HVXInvitationRelayUpdateArguments a;
    a.peerID = hvx::Value(kIncomingCallerID);
    c.fill(a);
    const hvx::ValueDictionary update = HVXInvitationRelayUpdateDictionary(a, false);
    // Compared as a list, so the order of the entries counts as well as their presence. A new
    // field in the builder needs its place in the full case above.
    std::vector<std::string> keys;
    for (const auto& entry : update) keys.push_back(entry.first);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Of the six cases only the full one has this key; in the others the lookup gives null and the
    // check is skipped.
    if (const hvx::Value* id = update.find("VZRelayParameter_RemotePrimaryId")) {
      EXPECT_EQ(*id->dataValue(), primary) << c.name;
    }
  }
}

// An address is kept when it has four bytes, a port other than 0 and is not multicast; loopback
// also needs local relays to be allowed.
TEST(InvitationIncomingDictionaries, TheInlineRelayKeepsOnlyReachableRelayAddresses) {
  struct Case {
    const char* name;
    hvx::Data address;
    int32_t port;
    bool allowLocal;
    bool kept;
  };
  // The cases without a port, with multicast and with three bytes allow local relays, so the flag
  // cannot be what drops them. The two loopback cases differ in the flag alone.
  for (const Case& c :
       {Case{"a public relay", {8, 8, 4, 4}, 3478, false, true}, Case{"loopback", {127, 0, 0, 1}, 3478, false, false},
        Case{"loopback when allowed", {127, 0, 0, 1}, 3478, true, true}, Case{"no port", {8, 8, 4, 4}, 0, true, false},
        Case{"multicast", {224, 0, 0, 1}, 3478, true, false}, Case{"not four bytes", {8, 8, 4}, 3478, true, false}}) {
    HVXInvitationAcceptArguments a;
    a.peerRelayIP = hvx::Value(c.address);
    a.peerRelayPort = c.port;
    const hvx::ValueDictionary request = HVXInvitationInlineRelayRequest(a, c.allowLocal);
    // The test sets no relay type, yet the request has the key, even when the address is dropped.
    EXPECT_NE(request.find("VZRelayType"), nullptr) << "the type always: " << c.name;
    EXPECT_EQ(request.find("VZRelayParameter_PeerRelayIP") != nullptr, c.kept) << c.name;
    EXPECT_EQ(request.find("VZRelayParameter_PeerRelayPort") != nullptr, c.kept) << c.name;
  }
}
