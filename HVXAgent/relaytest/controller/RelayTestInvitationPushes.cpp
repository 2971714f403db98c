#include "HVXAgent/relaytest/controller/RelayTestInvitationPushes.h"

#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "platform/instances/Instances.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/prefs/QLPreferences.h"

namespace hvx::relaytest {

namespace {

constexpr std::string_view kRelayTestPreferenceDomain = "com.vexlo.hvx";
constexpr std::string_view kRelayTestEnabledKey = "HVXRelayTestEnabled";
const hvx::LogHandle kRelayTestPushesLog = hvx::LogHandle(hvx::LogFamily::HVX, "HVXInvitationPushHandler");

// Logs each arrival; tokens only truncated, nothing else of the payload.
class RelayTestArrivalLog final : public HVXInvitationPushHandlerListener {
 public:
  // True for every command, since the class overrides all eight operations below.
  bool implementsInvitationPushCommand(HVXInvitationPushCommand) const override { return true; }
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments& a) override {
    return arrived("initiate", a.topic, a.sessionToken);
  }
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments& a) override {
    return arrived("accept", a.topic, a.sessionToken);
  }
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments& a) override {
    return arrived("reject", a.topic, a.sessionToken);
  }
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments& a) override {
    return arrived("send message", a.topic, a.sessionToken);
  }
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments& a) override {
    return arrived("cancel", a.topic, a.sessionToken);
  }
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments& a) override {
    return arrived("relay initiate", a.topic, a.sessionToken);
  }
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments& a) override {
    return arrived("relay update", a.topic, a.sessionToken);
  }
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments& a) override {
    return arrived("relay cancel", a.topic, a.sessionToken);
  }

 private:
  // Shared end of the eight operations, which differ only in the command name they pass. Static
  // because the log keeps no state between pushes.
  static Result arrived(const char* command, const std::string& topic, const HVXInvitationField& sessionToken) {
    // A session token of another kind names no conference.
    const hvx::Data* token = invitationBytes(sessionToken);
    // The token is turned into hex first and then truncated, so the full conference ID does not
    // reach the log.
    const std::string conference =
        token ? QLTruncatedLoggingStringForString(HVXInvitationHexStringFromData(*token)) : std::string("none");
    QLLog(kRelayTestPushesLog, "Invitation push %@ on %@ for conference %@ (no session takes it yet)", command, topic,
          conference);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<RelayTestInvitationPushes> RelayTestInvitationPushes::create(
    std::shared_ptr<HVXInvitationPushHandlerListener> delegate) {
  std::shared_ptr<RelayTestInvitationPushes> pushes(new RelayTestInvitationPushes(std::move(delegate)));
  if (QLGetDomainBoolForKey(kRelayTestPreferenceDomain, kRelayTestEnabledKey)) {
    const std::vector<std::string> topics{std::string(kHVXInvitationVideoTopic), std::string(kHVXInvitationAudioTopic),
                                          std::string(kHVXInvitationScreenSharingTopic)};
    std::string listed;
    for (const std::string& topic : topics) listed += (listed.empty() ? "" : ", ") + topic;
    QLLog(kRelayTestPushesLog, "Add invitationPushHandler for topics [%@]", listed);
    pushes->pushHandler_ = HVXInvitationPushHandler::initWithTopics(topics);
    pushes->pushHandler_->addListener(pushes);
    pushes->pushHandler_->setRegistered(true);
  }
  return pushes;
}

// Replaces a null delegate with the arrival log, so delegate_ is set from here on. The forwarding
// methods rely on this and dereference it without a check.
RelayTestInvitationPushes::RelayTestInvitationPushes(std::shared_ptr<HVXInvitationPushHandlerListener> delegate)
    : delegate_(delegate ? std::move(delegate) : makeRelayTestArrivalLog()) {}

RelayTestInvitationPushes::~RelayTestInvitationPushes() {
  // Null when the preference was off at creation; there is then nothing to undo.
  if (!pushHandler_) return;
  // Reverse order of create(): registration ends while the listener is still in place. The
  // listener is removed by plain pointer because shared_from_this() no longer works once the
  // destructor runs.
  pushHandler_->setRegistered(false);
  pushHandler_->removeListener(this);
}

// The delegate decides which commands count as implemented, so a delegate that handles only some
// of them is reported as such.
bool RelayTestInvitationPushes::implementsInvitationPushCommand(HVXInvitationPushCommand command) const {
  return delegate_->implementsInvitationPushCommand(command);
}

// Defines one forwarding member per use. An operation added to the listener interface needs a
// declaration in the class and a line below, or its pushes will not reach the delegate.
#define HVX_RELAYTEST_FORWARD(operation, Arguments)                                                    \
  HVXInvitationPushHandlerListener::Result RelayTestInvitationPushes::operation(const Handler& handler, \
                                                                                const Arguments& a) {  \
    return delegate_->operation(handler, a);                                                           \
  }
HVX_RELAYTEST_FORWARD(handlerSessionInitated, HVXInvitationInitiateArguments)
HVX_RELAYTEST_FORWARD(handlerSessionAccepted, HVXInvitationAcceptArguments)
HVX_RELAYTEST_FORWARD(handlerSessionRejected, HVXInvitationRejectArguments)
HVX_RELAYTEST_FORWARD(handlerIncomingMessage, HVXInvitationSendMessageArguments)
HVX_RELAYTEST_FORWARD(handlerSessionCancelled, HVXInvitationCancelArguments)
HVX_RELAYTEST_FORWARD(handlerRelayInitiated, HVXInvitationRelayInitiateArguments)
HVX_RELAYTEST_FORWARD(handlerRelayUpdated, HVXInvitationRelayUpdateArguments)
HVX_RELAYTEST_FORWARD(handlerRelayCancelled, HVXInvitationRelayCancelArguments)
#undef HVX_RELAYTEST_FORWARD

std::shared_ptr<HVXInvitationPushHandlerListener> makeRelayTestArrivalLog() {
  return std::make_shared<RelayTestArrivalLog>();
}

void installRelayTestInvitationPushesFactory() {
  // The null delegate selects the arrival log in the constructor. The preference is read when the
  // factory runs, not when it is installed.
  hvx::Instances::setFactory<RelayTestInvitationPushes>([] { return RelayTestInvitationPushes::create(nullptr); });
}

}  // namespace hvx::relaytest
