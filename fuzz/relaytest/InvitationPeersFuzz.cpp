// Feeds a binary property list standing for a delivered initiate's answer: its
// "canonicalizedPeers" goes through HVXInvitationProcessPeers into the conference peer maps, then
// every look-up of the maps runs over the recorded peers and a waiting cancel gets its peers.
// Entries of any kind, statuses as text and missing keys may not crash any of it.
#include <any>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/peers/HVXInvitationPeerResults.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/runtime/TestEngine.h"

namespace {

// The recording, the look-ups and the queued-cancel step are all given this account and the
// conference below, so whatever the input records is what they find.
const std::string kInvitationPeersFuzzAccount = "FUZZ-ACCOUNT";
// Hex text of the two bytes 0x0a 0x0b that the cancel further down carries as its session token;
// change one and the other must follow.
const std::string kInvitationPeersFuzzConference = "0A0B";

// A queue that sends nothing: messages stay in held and none is ever current. queuedMessages
// returns a copied vector, but its pointers are shared, so a change made to a message through it
// shows in held as well.
class InvitationPeersFuzzDelivery final : public PXMessageDelivery {
 public:
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override { held.push_back(std::move(message)); }
  void invalidate() override { held.clear(); }
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return nullptr; }
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return held; }
  std::vector<std::shared_ptr<HVXBaseMessage>> held;
};

// Gives nullopt for an entry that is no dictionary, a missing key or a value that is not text;
// each pointer is tested before the next step uses it.
std::optional<std::string> invitationPeersFuzzText(const hvx::Value& entry, std::string_view key) {
  const hvx::ValueDictionary* info = entry.dictionaryValue();
  const hvx::Value* value = info ? info->find(key) : nullptr;
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::PlistDictionaryResult answer = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data, size));
  if (!answer) return 0;
  // Declared before the registry and the session, so it is destroyed after them and is still there
  // while they go.
  platform::TestEngine engine;
  // The device's own push token, a single byte 0x01, which an input can also give to a peer; the
  // pairs check below relies on it being left out.
  const std::optional<hvx::Data> own = hvx::Data{0x01};
  auto registry = hvx::relaytest::HVXInvitationSessionRegistry::create(nullptr, [own] { return own; });
  auto session = hvx::relaytest::HVXDInvitationSession::initWithAccountDestinationsTransportTypeUniqueID(
      kInvitationPeersFuzzConference, {"remote"}, 0, kInvitationPeersFuzzAccount, registry);
  const hvx::Value* peers = answer.dictionary->find("canonicalizedPeers");
  const hvx::Value* target = answer.dictionary->find("target");
  // A target that is not text counts as missing. The same value later becomes the cancel's ID.
  const std::optional<std::string> targetID =
      target && target->stringValue() ? std::optional<std::string>(*target->stringValue()) : std::nullopt;
  // Missing peers are passed on as nullopt instead of ending the run, so that case is exercised
  // too.
  const bool reached = hvx::relaytest::HVXInvitationProcessPeers(
      *session, peers ? std::optional<hvx::Value>(*peers) : std::nullopt, kInvitationPeersFuzzConference, targetID);

  hvx::relaytest::HVXConferencePeerMaps& maps = registry->peerMaps();
  const auto* map = maps.conferenceMap(kInvitationPeersFuzzAccount);
  const bool recorded = map && map->count(kInvitationPeersFuzzConference) != 0;
  // The check runs one way only: peers may be recorded without any being reached.
  if (reached && !recorded) std::abort();  // a reached peer is always recorded
  if (recorded) {
    // A copy, so nothing the look-ups do to the maps can disturb the loop.
    const hvx::Value::Array list = map->at(kInvitationPeersFuzzConference);
    for (const hvx::Value& entry : list) {
      // An entry without a text ID still goes through the look-ups, with nullopt. The display ID
      // found for it, possibly none, then feeds the reverse look-up.
      const std::optional<std::string> id = invitationPeersFuzzText(entry, "id");
      const std::optional<std::string> display =
          maps.displayIDForPeerIDPeerIDConferenceID(kInvitationPeersFuzzAccount, id, kInvitationPeersFuzzConference);
      (void)maps.hasPeersForPeerIDPeerIDConferenceID(kInvitationPeersFuzzAccount, id, kInvitationPeersFuzzConference);
      (void)maps.pushTokenForPeerIDPeerIDConferenceID(kInvitationPeersFuzzAccount, id, kInvitationPeersFuzzConference);
      (void)maps.peerIDForDiplayIDDisplayIDConferenceID(kInvitationPeersFuzzAccount, display,
                                                        kInvitationPeersFuzzConference);
    }
    (void)maps.anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(kInvitationPeersFuzzAccount,
                                                                            kInvitationPeersFuzzConference);
    if (auto pairs = maps.peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(
            kInvitationPeersFuzzAccount, std::nullopt, kInvitationPeersFuzzConference, std::nullopt)) {
      for (const hvx::Value& pair : *pairs) {
        const hvx::ValueDictionary* info = pair.dictionaryValue();
        const hvx::Value* token = info ? info->find("push-token") : nullptr;
        // The order matters: a missing or non-data token aborts before it is dereferenced. A token
        // 01 aborts as the own one, while 01 02 passes.
        if (!token || !token->dataValue() || *token->dataValue() == *own) std::abort();  // never the own token
      }
    }
  }
  InvitationPeersFuzzDelivery delivery;
  auto cancel = std::make_shared<HVXCancelMessage>();
  // value_or yields a std::string even for the fallback, so the any holds that type; a bare ""
  // would be stored as a const char* and fail a cast to std::string.
  cancel->setUserInfo(HVXMessageUserInfo{{"ID", std::any(targetID.value_or(""))}});
  cancel->setSessionToken(hvx::Data{0x0a, 0x0b});
  delivery.held.push_back(cancel);
  hvx::relaytest::HVXInvitationFixQueuedCancelPeers(*session, delivery, kInvitationPeersFuzzConference);
  // This function's reference goes before the clock moves, so timers that come due have to cope
  // without it.
  session.reset();
  engine.advance(1801);
  return 0;
}
