/*
 * Turns invocations into message bodies and back for the proxy tests, accepting only the selectors
 * an instance was built with. Incoming requests pass through decodeInvocation and outgoing events
 * through encodeInvocation, and both give nullopt for a selector outside the set. Decoding takes
 * the descriptors out of the message, while encoding duplicates them and leaves the invocation as
 * it was.
 */
#pragma once

#include <fcntl.h>

#include <set>
#include <string>

#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLProtocol.h"

namespace hvxtest {

// A small protocol for the proxy tests: {"sel": selector, "args": [values]}, descriptors by
// uid; events sent with a context carry its message id under "context-id".
class TestProtocol : public QLProtocol {
 public:
  explicit TestProtocol(std::set<std::string> selectors) : selectors_(std::move(selectors)) {}

  std::string_view name() const override { return "TestProtocol"; }
  // The set compares std::string keys, so the view is copied into a string for the lookup.
  bool hasSelector(std::string_view selector) const override { return selectors_.count(std::string(selector)) > 0; }

  std::optional<QLInvocation> decodeInvocation(platform::IpcMessage& message, bool) const override {
    // A missing key and a value of another kind both end up as nullopt, so one check below covers
    // them.
    const std::optional<std::string> selector = message.body().find("sel") ? message.body().find("sel")->as<std::string>()
                                                                          : std::nullopt;
    const hvx::Value* args = message.body().find("args");
    // Everything is checked before any descriptor is moved, so a refused message keeps its own.
    if (!selector || !hasSelector(*selector) || !args || !args->arrayValue()) return std::nullopt;
    QLInvocation invocation(*selector, *args->arrayValue());
    for (auto& fd : message.descriptors()) invocation.descriptors.push_back(std::move(fd));
    return invocation;
  }

  std::optional<platform::IpcMessage> encodeInvocation(const QLInvocation& invocation,
                                                       const QLMessageContext* context) const override {
    if (!hasSelector(invocation.selector)) return std::nullopt;
    platform::IpcMessage message;
    message.body().set("sel", hvx::Value(invocation.selector));
    message.body().set("args", hvx::Value(invocation.arguments));
    if (context) message.body().set("context-id", hvx::Value(context->messageID()));
    for (const auto& fd : invocation.descriptors) {
      // The invocation is const and may be encoded again for another target, so each message needs
      // descriptors of its own.
      hvx::UniqueFd duplicate(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      // One failed duplication gives up the whole message, since a message with fewer descriptors
      // would leave uids in the arguments pointing at nothing.
      if (!duplicate) return std::nullopt;
      message.addDescriptor(std::move(duplicate));
    }
    return message;
  }

  // Builds a request without consulting a selector set, which lets a test produce messages that
  // decoding must refuse.
  static platform::IpcMessage call(const std::string& selector, hvx::Value::Array args) {
    platform::IpcMessage message;
    message.body().set("sel", hvx::Value(selector));
    message.body().set("args", hvx::Value(std::move(args)));
    return message;
  }

 private:
  std::set<std::string> selectors_;
};

}  // namespace hvxtest
