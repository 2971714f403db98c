/*
 * Registers control commands that sign an account in or out, switch whether the account service is
 * reachable, and print its state. Each command supplies just an action; a shared wrapper fetches
 * the service for every request, runs the action and turns its outcome into one success or failure
 * answer. Arguments are checked before the service is touched, so a refused command changes
 * nothing.
 */
#include "platform/conf/AccountServiceControlCommands.h"

#include <string>
#include <utility>

namespace platform {
namespace {

using Source = std::function<std::shared_ptr<AccountService>()>;
// Performs the command; a non-empty `error` answers with it instead of the result.
using Action = std::function<hvx::Value(AccountService&, const ControlRequest&, std::string& error)>;

void add(ControlCommandRegistry& registry, const Source& source, std::string name, std::string usage,
         std::string summary, Action action) {
  ControlCommandRegistry::Command command;
  command.name = std::move(name);
  command.usage = std::move(usage);
  command.summary = std::move(summary);
  // The handler keeps its own copies of the source and the action, since it runs after the
  // registering call has returned. It does not keep the service, which may be replaced between
  // requests.
  command.handler = [source, action = std::move(action)](const ControlRequest& request, ControlResponder responder) {
    std::shared_ptr<AccountService> service = source ? source() : nullptr;
    if (!service) {
      responder.fail("the account service is not available");
      return;
    }
    std::string error;
    hvx::Value result = action(*service, request, error);
    // The error text alone decides the answer: an action that fails must set it, and the empty
    // value it returns is then ignored.
    if (error.empty()) {
      responder.succeed(std::move(result));
    } else {
      responder.fail(std::move(error));
    }
  };
  registry.add(std::move(command));
}

// With the text "signed in", a change answers "signed in" and no change answers "already signed
// in"; both are successes.
hvx::Value changed(bool didChange, const std::string& text) { return hvx::Value(didChange ? text : "already " + text); }

}  // namespace

void addAccountServiceControlCommands(ControlCommandRegistry& registry, Source source) {
  add(registry, source, "account-sign-in", "account-sign-in USER", "sign USER in as the primary cloud account",
      [](AccountService& service, const ControlRequest& request, std::string& error) {
        // An empty name is refused here because signIn itself would add an account with an empty
        // user name.
        if (request.arguments().size() != 1 || request.arguments().front().empty()) {
          error = "usage: account-sign-in USER";
          return hvx::Value();
        }
        return changed(service.signIn(request.arguments().front()), "signed in");
      });
  add(registry, source, "account-sign-out", "account-sign-out", "sign the primary cloud account out",
      [](AccountService& service, const ControlRequest& request, std::string& error) {
        if (!request.arguments().empty()) {
          error = "\"account-sign-out\" takes no arguments";
          return hvx::Value();
        }
        // Signing out when no such account exists still answers "signed out" if the service was
        // unreachable, because the call made it reachable.
        return changed(service.signOut(), "signed out");
      });
  add(registry, source, "account-service", "account-service reachable|unreachable",
      "whether the account service can be reached",
      [](AccountService& service, const ControlRequest& request, std::string& error) {
        const std::vector<std::string>& words = request.arguments();
        if (words.size() != 1 || (words.front() != "reachable" && words.front() != "unreachable")) {
          error = "usage: account-service reachable|unreachable";
          return hvx::Value();
        }
        const bool reachable = words.front() == "reachable";
        // The argument doubles as the answer text: repeating "unreachable" gives "already
        // unreachable".
        return changed(service.setReachable(reachable), words.front());
      });
  add(registry, source, "account-service-state", "account-service-state", "print the account service's accounts",
      [](AccountService& service, const ControlRequest&, std::string&) {
        // state() returns a copy taken under the lock, so the dictionary is built without holding
        // up other callers.
        return hvx::Value(service.state().toDictionary());
      });
}

}  // namespace platform
