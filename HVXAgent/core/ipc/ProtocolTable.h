#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "HVXAgent/core/ipc/DaemonEvent.h"
#include "HVXAgent/core/ipc/DaemonRequest.h"
#include "HVXAgent/core/ipc/ProtocolOperation.h"

namespace hvx {

// One table of operations: the request table HVXDaemonProtocol (what clients call on the daemon)
// or the event table HVXDaemonListenerProtocol (what the daemon calls on clients). The two
// tables exist once, are immutable and may be read from any thread.
class ProtocolTable {
 public:
  // The request table (126 operations) and the event table (84). Built on first use.
  static const ProtocolTable& daemonProtocol();
  static const ProtocolTable& daemonListenerProtocol();

  // "HVXDaemonProtocol" or "HVXDaemonListenerProtocol".
  std::string_view name() const { return name_; }
  ProtocolDirection direction() const { return direction_; }

  // Every operation, in table order.
  std::span<const ProtocolOperation> operations() const { return operations_; }

  // The operation with exactly this selector (letter case counts), or null.
  const ProtocolOperation* find(std::string_view selector) const;

  const ProtocolOperation& operation(DaemonRequest request) const;  // the request table only
  const ProtocolOperation& operation(DaemonEvent event) const;      // the event table only

  ProtocolTable(const ProtocolTable&) = delete;
  ProtocolTable& operator=(const ProtocolTable&) = delete;

 private:
  ProtocolTable(std::string_view name, ProtocolDirection direction, std::span<const ProtocolOperation> operations);

  std::string_view name_;
  ProtocolDirection direction_;
  std::span<const ProtocolOperation> operations_;
  std::unordered_map<std::string_view, const ProtocolOperation*> bySelector_;
};

}  // namespace hvx
