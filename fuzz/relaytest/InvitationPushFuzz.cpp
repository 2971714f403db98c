// Feeds a binary property list, as the push connection hands a push's "message" on, into the
// invitation push handler with a listener that takes all eight commands and reads every
// client-info field of each. Nothing a peer sends may crash it; a field's wrong kind is an error
// result, never a throw.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushHandler.h"
#include "platform/plist/PlistDictionaryDecoder.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::PlistDictionaryResult payload = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data, size));
  if (!payload) return 0;
  const std::shared_ptr<HVXInvitationPushHandler> handler = HVXInvitationPushHandler::initWithTopics({"com.vexlo.qvt"});
  const auto listener = std::make_shared<InvitationPushFuzzListener>();
  handler->addListener(listener);
  handler->handlerDidReceiveMessageForTopicFromIDMessageContext(nullptr, *payload.dictionary, "com.vexlo.qvt",
                                                                std::nullopt, {});
  return 0;
}
