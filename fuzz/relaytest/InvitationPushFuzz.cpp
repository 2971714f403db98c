// Feeds a binary property list, as the push connection hands a push's "message" on, into the
// invitation push handler with two listeners: one that takes all eight commands and reads every
// client-info field of each, and the session registry of a registered account, whose session
// for the conference 000102...0F lists the peer "peer" (push token 32 bytes of 0x01), so that
// each push reaches its processing: the initiate's filters and accept, the peer checks, the
// cancels, the relay link, and the waits for an own initiate. Nothing a peer sends may crash it;
// a field's wrong kind is an error result, never a throw.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushHandler.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "tests/HVXAgent/relaytest/InvitationSessionIncomingWorld.h"

namespace {

class InvitationPushFuzzListener final : public HVXInvitationPushHandlerListener {
 public:
  bool implementsInvitationPushCommand(HVXInvitationPushCommand) const override { return true; }
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments& a) override {
    return read(a.sessionToken, a.clientInfo);
  }

 private:
  // The conference ID of a token must give the token back.
  static Result read(const HVXInvitationField& sessionToken, const HVXInvitationClientInfo& clientInfo) {
    if (const hvx::Data* token = hvx::relaytest::invitationBytes(sessionToken)) {
      if (HVXInvitationDataFromHexString(HVXInvitationHexStringFromData(*token)) != *token) std::abort();
    }
    if (auto session = HVXInvitationClientInfoGetSessionID(clientInfo); session.error) return session.error;
    if (auto audio = HVXInvitationClientInfoGetAudioOnly(clientInfo); audio.error) return audio.error;
    if (auto again = HVXInvitationClientInfoGetIsReinitiate(clientInfo); again.error) return again.error;
    if (auto able = HVXInvitationClientInfoGetHasReinitiateCapability(clientInfo); able.error) return able.error;
    return HVXInvitationClientInfoGetKeyExchangeData(clientInfo).error;
  }
};

const hvx::Data kInvitationPushFuzzConference = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::PlistDictionaryResult payload = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data, size));
  if (!payload) return 0;
  // The registered account's world, made for this input and gone with it, so that what the input
  // leaves behind shows as a leak.
  hvx::fuzz::quietenLog(hvx::LogLevel::Always);
  hvx::relaytest::testing::InvitationSessionIncomingWorld w;
  w.world.delivery->sending = payload.dictionary->find("fuzz-own-initiate") ? std::make_shared<HVXInitiateMessage>()
                                                                              : nullptr;
  w.world.registry = hvx::relaytest::HVXInvitationSessionRegistry::create(nullptr, [] {
    return std::optional<hvx::Data>(hvx::Data{0x0e, 0x0e});
  });
  auto session = w.world.makeSession(HVXInvitationHexStringFromData(kInvitationPushFuzzConference), "A1");
  auto link = std::make_shared<hvx::relaytest::testing::ScriptedRelayTestLink>();
  if (session) session->setHvxLink(link);
  w.world.registry->setCalleeLink(std::make_shared<hvx::relaytest::testing::ScriptedRelayTestLink>());
  w.world.registry->peerMaps().setPeerInfoPeersConferenceID(
      "A1",
      hvx::Value::Array{hvx::relaytest::testing::incomingPeerEntry("peer", hvx::Data(32, 0x01)),
                        hvx::relaytest::testing::incomingPeerEntry("peer2", hvx::Data(32, 0x02))},
      HVXInvitationHexStringFromData(kInvitationPushFuzzConference));

  const std::shared_ptr<HVXInvitationPushHandler> handler = HVXInvitationPushHandler::initWithTopics({"com.vexlo.qvt"});
  const auto listener = std::make_shared<InvitationPushFuzzListener>();
  handler->addListener(listener);
  handler->addListener(w.world.registry);
  handler->handlerDidReceiveMessageForTopicFromIDMessageContext(nullptr, *payload.dictionary, "com.vexlo.qvt",
                                                                std::nullopt, {});
  // The link's invite data for a taken invitation, then past every timer: the waits for the own
  // initiate, the call's power assertion, the re-registration and the peer maps' purge.
  if (link->inviteHandler) {
    link->inviteHandler(hvx::ValueDictionary{{"InviteDataConnectionBlob", hvx::Value(hvx::Data{1, 2, 3, 4, 5})}},
                        std::nullopt);
  }
  w.world.engine.advance(1801);
  w.world.delivery->sending.reset();
  return 0;
}
