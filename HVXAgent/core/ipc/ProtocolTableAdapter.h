#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/ipc/QLProtocol.h"

namespace hvx {

// One of the daemon's tables as a protocol of the IPC proxies, so that request proxies decode
// clients' calls and event proxies encode events in the call encoding (docs/formats.md,
// "Calls"). Decoding is always strict: every message is checked against the table whatever the
// proxy's secure-coding setting, since there is no looser encoding to fall back to. Immutable;
// any thread.
class ProtocolTableAdapter final : public QLProtocol {
 public:
  explicit ProtocolTableAdapter(const ProtocolTable& table) : table_(table) {}

  // The request table HVXDaemonProtocol and the event table HVXDaemonListenerProtocol. Made
  // once, never destroyed. Any thread.
  static const std::shared_ptr<const QLProtocol>& daemonProtocol();
  static const std::shared_ptr<const QLProtocol>& daemonListenerProtocol();

  const ProtocolTable& table() const { return table_; }

  std::string_view name() const override { return table_.name(); }
  bool hasSelector(std::string_view selector) const override { return table_.find(selector) != nullptr; }

  // Success: the call's selector and checked arguments, with the message's descriptors. Failure:
  // none (logged with the reason) for a message that decodeCall refuses; the message keeps its
  // descriptors, which close with it.
  std::optional<QLInvocation> decodeInvocation(platform::IpcMessage& message, bool forceSecureCoding) const override;

  // Success: a message of the call encoding (a braskObject:objectContext: request as a descriptor
  // hand-over) with duplicates of the invocation's descriptors, of kind event for the event table.
  // Failure: none for a selector the table lacks, arguments not of its kinds, or a descriptor that
  // cannot be duplicated. `context` is not carried: the call encoding has no key for it.
  std::optional<platform::IpcMessage> encodeInvocation(const QLInvocation& invocation,
                                                       const QLMessageContext* context) const override;

 private:
  const ProtocolTable& table_;
};

}  // namespace hvx
