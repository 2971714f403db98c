/*
 * Builds the request and event tables from the operation lists and looks operations up in them.
 * Each list is included under a macro that turns an entry into a constexpr ProtocolOperation. The
 * constructor checks the order of the entries and indexes them by selector. Lookup by enumerator
 * is then plain array indexing, which relies on that check.
 */
#include "HVXAgent/core/ipc/ProtocolTable.h"

#include <array>
#include <stdexcept>
#include <string>

#include "HVXAgent/core/api/ProtocolMacros.h"

namespace hvx {
namespace {

// One array per distinct list of kinds, with static storage, so the spans in the tables stay
// valid. An operation without arguments gets an array of size zero and an empty span.
template <ArgumentKind... K>
constexpr std::array<ArgumentKind, sizeof...(K)> kKinds{K...};

// The handler name is built from the method and its arguments; __VA_OPT__ drops the comma when
// there are none. WithoutHandler entries get an empty view instead.
constexpr ProtocolOperation kRequests[] = {
#define HVX_REQUEST(family, selector, method, disposition, ...)                                           \
  {ProtocolDirection::Request,                                                                            \
   static_cast<uint16_t>(DaemonRequest::method),                                                          \
   selector,                                                                                              \
   #family,                                                                                               \
   #method,                                                                                               \
   OperationDisposition::disposition == OperationDisposition::WithoutHandler                              \
       ? std::string_view()                                                                               \
       : std::string_view(HVX_PP_STRINGIZE(HVX_PP_HANDLER(method __VA_OPT__(, ) __VA_ARGS__))),           \
   kKinds<HVX_PP_KINDS(__VA_ARGS__)>,                                                                     \
   OperationDisposition::disposition},
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
};

// The event list names no disposition, so its entries get Handled and an empty handler name.
constexpr ProtocolOperation kEvents[] = {
#define HVX_EVENT(family, selector, method, ...)                                                   \
  {ProtocolDirection::Event, static_cast<uint16_t>(DaemonEvent::method), selector, #family, #method, \
   std::string_view(), kKinds<HVX_PP_KINDS(__VA_ARGS__)>, OperationDisposition::Handled},
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
};

}  // namespace

ProtocolTable::ProtocolTable(std::string_view name, ProtocolDirection direction,
                             std::span<const ProtocolOperation> operations)
    : name_(name), direction_(direction), operations_(operations) {
  // The map keeps views and pointers into the operations, which must therefore outlive the table.
  // The entry at position 5 must carry index 5.
  for (size_t i = 0; i < operations_.size(); ++i) {
    const ProtocolOperation& operation = operations_[i];
    // The enumerators follow the lists, so an entry out of place or a selector listed twice is a
    // fault of the lists themselves.
    if (operation.index != i || !bySelector_.emplace(operation.selector, &operation).second) {
      throw std::logic_error("operation list of " + std::string(name) + " is inconsistent at " +
                             std::string(operation.selector));
    }
  }
}

// The local static is built once even when threads race to the first call.
const ProtocolTable& ProtocolTable::daemonProtocol() {
  static const ProtocolTable table("HVXDaemonProtocol", ProtocolDirection::Request, kRequests);
  return table;
}

const ProtocolTable& ProtocolTable::daemonListenerProtocol() {
  static const ProtocolTable table("HVXDaemonListenerProtocol", ProtocolDirection::Event, kEvents);
  return table;
}

const ProtocolOperation* ProtocolTable::find(std::string_view selector) const {
  auto found = bySelector_.find(selector);
  return found == bySelector_.end() ? nullptr : found->second;
}

// Both tables number from 0, so the direction test stops a request's number from selecting an
// unrelated event.
const ProtocolOperation& ProtocolTable::operation(DaemonRequest request) const {
  if (direction_ != ProtocolDirection::Request) throw std::logic_error("a request looked up in the event table");
  return operations_[static_cast<size_t>(request)];
}

const ProtocolOperation& ProtocolTable::operation(DaemonEvent event) const {
  if (direction_ != ProtocolDirection::Event) throw std::logic_error("an event looked up in the request table");
  return operations_[static_cast<size_t>(event)];
}

}  // namespace hvx
