#pragma once

#include <memory>

#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushHandler.h"
#include "platform/instances/SharedInstance.h"

namespace hvx::relaytest {

// The session controller's side of the invitation pushes: while "HVXRelayTestEnabled" of
// "com.vexlo.hvx" was set when it was made, it holds the registered push handler on the three
// invitation topics, is its only listener and hands each of the eight operations to its
// delegate. Without the preference it holds no handler. Main queue.
class RelayTestInvitationPushes final : public HVXInvitationPushHandlerListener,
                                        public hvx::SharedInstance<RelayTestInvitationPushes>,
                                        public std::enable_shared_from_this<RelayTestInvitationPushes> {
 public:
  // Reads the preference now; `delegate` gets the operations (none: they are logged only).
  static std::shared_ptr<RelayTestInvitationPushes> create(std::shared_ptr<HVXInvitationPushHandlerListener> delegate);
  ~RelayTestInvitationPushes() override;

  // Null without the preference.
  const std::shared_ptr<HVXInvitationPushHandler>& pushHandler() const { return pushHandler_; }

  bool implementsInvitationPushCommand(HVXInvitationPushCommand command) const override;
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments&) override;
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments&) override;
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments&) override;
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments&) override;
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments&) override;
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments&) override;
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments&) override;
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments&) override;

 private:
  explicit RelayTestInvitationPushes(std::shared_ptr<HVXInvitationPushHandlerListener> delegate);
  std::shared_ptr<HVXInvitationPushHandlerListener> delegate_;
  std::shared_ptr<HVXInvitationPushHandler> pushHandler_;
};

// The delegate until the sessions take the pushes: it logs each arrival (the command, the topic
// and the conference ID truncated).
std::shared_ptr<HVXInvitationPushHandlerListener> makeRelayTestArrivalLog();

// Makes the daemon's RelayTestInvitationPushes with the arrival log as its delegate.
void installRelayTestInvitationPushesFactory();

}  // namespace hvx::relaytest
