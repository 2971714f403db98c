// Feeds the server's result dictionary (a binary property list) of one delivered invitation
// message through the session's delivery-completion handling: the first byte picks the message
// class, the next two the result code (a code of the failure table or any other). Values of the
// wrong kind, codes outside the table and missing keys may not crash it, and a success leaves no
// report.
#include <any>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/runtime/TestEngine.h"

namespace {

const int64_t kInvitationDeliveryFuzzCodes[] = {0,    5000, 5002, 5004, 5006, 5020, 5029, 5030,
                                                5032, 5033, 5034, 5057, 5058, 5063, 5064};

std::shared_ptr<HVXInvitationMessage> invitationDeliveryFuzzMessage(uint8_t pick) {
  switch (pick % 8) {
    case 0: return std::make_shared<HVXInitiateMessage>();
    case 1: return std::make_shared<HVXAcceptMessage>();
    case 2: return std::make_shared<HVXRejectMessage>();
    case 3: return std::make_shared<HVXCancelMessage>();
    case 4: return std::make_shared<HVXRelayInitiateMessage>();
    case 5: return std::make_shared<HVXRelayUpdateMessage>();
    case 6: return std::make_shared<HVXRelayCancelMessage>();
    default: return std::make_shared<HVXSendMessage>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const hvx::PlistDictionaryResult answer = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data + 3, size - 3));
  platform::TestEngine engine;
  auto registry = hvx::relaytest::HVXInvitationSessionRegistry::create(nullptr, [] { return std::optional<hvx::Data>(); });
  auto session = hvx::relaytest::HVXDInvitationSession::initWithAccountDestinationsTransportTypeUniqueID(
      std::nullopt, {"remote"}, 0, "FUZZ-ACCOUNT", registry);
  std::shared_ptr<HVXInvitationMessage> message = invitationDeliveryFuzzMessage(data[0]);
  message->setTopic(data[0] & 0x80 ? "com.vexlo.private.kq" : "com.vexlo.qvt");
  message->setUserInfo(HVXMessageUserInfo{{"conference", std::any(session->conferenceID())},
                                          {"ID", std::any(std::string("remote"))}});
  const uint16_t raw = static_cast<uint16_t>(data[1] << 8 | data[2]);
  const int64_t code = raw < 0x8000 ? kInvitationDeliveryFuzzCodes[raw % std::size(kInvitationDeliveryFuzzCodes)]
                                    : static_cast<int64_t>(raw);
  std::optional<hvx::ValueDictionary> response;
  if (answer) {
    response = *answer.dictionary;
    message->handleResponseDictionary(*response);
  }
  const hvx::relaytest::HVXInvitationDeliveryResult result =
      session->handleDeliveryResult(message, std::nullopt, code, response);
  if (result.handledCode == 0 && (result.error || result.report)) std::abort();  // a success reports nothing
  if (result.report && !result.report->userInfo().find("internalCode")) std::abort();
  // The block itself, for a session that is gone.
  HVXMessageCompletion block = session->deliveryCompletionBlock();
  session.reset();
  if (block) block(message, std::nullopt, code, response);
  engine.runReady();
  return 0;
}
