// Both forms of HVXDAccount's destination split and of the self-token filter: each gathers the
// values the rules read, from the live account and service or from a send-message context.
#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/delivery/destinations/DestinationSplit.h"
#include "HVXAgent/delivery/destinations/LocalDeliveryPreference.h"
#include "HVXAgent/delivery/destinations/SelfTokenFilter.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("HVXDAccount");

// Each output is replaced, not appended to, so what the caller had in it is lost. A null output
// means the caller does not want that half, and it is discarded.
void handOut(hvx::delivery::DestinationSplitResult result, HVXDAccount::LocalDestinationMap* localDestinations,
             std::vector<std::string>* remoteDestinations) {
  if (localDestinations) *localDestinations = std::move(result.local);
  if (remoteDestinations) *remoteDestinations = std::move(result.remote);
}

// True tells the caller to return at once, before any facts are gathered. One output is enough to
// go on. The pointers are untyped because only their presence matters.
bool noOutputs(const std::vector<std::string>& destinations, const void* localDestinations,
               const void* remoteDestinations) {
  if (localDestinations || remoteDestinations) return false;
  QLWarn(kLog, "No output arrays specified for _splitDestinations %@", static_cast<int64_t>(destinations.size()));
  return true;
}

// Takes a snapshot of the account's values, so the filter works on one consistent set for a whole
// list. It reads the live account and so belongs on the main queue.
hvx::delivery::SelfTokenFacts selfTokenFacts(const HVXDAccount& account) {
  return {account.dependentRegistrations(), account.ksHandle(), account.uris()};
}

// A null context gives empty facts. A self-token without a URI then finds neither a handle nor a
// primary URI, and is dropped.
hvx::delivery::SelfTokenFacts selfTokenFacts(const std::shared_ptr<const HVXDAccountSendMessageContext>& context) {
  if (!context) return {};
  return {context->dependentRegistrations(), context->primaryRegistrationKSHandle(),
          context->primaryRegistrationURIs().value_or(std::vector<std::string>{})};
}

// Destinations are resolved one by one against the same facts. Duplicates are kept, and the result
// can be shorter than the input or empty, so indexes of the two lists do not correspond.
std::vector<std::string> filtered(const std::vector<std::string>& destinations,
                                  const hvx::delivery::SelfTokenFacts& facts) {
  std::vector<std::string> kept;
  for (const std::string& destination : destinations) {
    if (std::optional<std::string> resolved = hvx::delivery::resolveSelfTokenDestination(destination, facts)) {
      kept.push_back(std::move(*resolved));
    }
  }
  return kept;
}

}  // namespace

// The instance form: it gathers the facts from the live account and its service, then leaves the
// decisions to splitDestinations. It must run on the main queue, which is asserted before anything
// else, even when there are no outputs.
void HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation(
    const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
    std::vector<std::string>* remoteDestinations, const std::optional<hvx::ValueDictionary>& extraInformation) const {
  platform::Queue::main().assertCurrent();
  if (noOutputs(destinations, localDestinations, remoteDestinations)) return;
  hvx::delivery::DestinationSplitFacts facts;
  facts.dependentRegistrations = dependentRegistrations();
  facts.defaultPairedRecord = defaultPairedDependentRegistration();
  const std::shared_ptr<HVXDService> ownService = service();
  // Without a service both permissions keep their default of false, so no token destination can
  // pass the local gates.
  if (ownService) {
    facts.serviceIdentifier = ownService->identifier();
    facts.allowLocalDelivery = ownService->allowLocalDelivery();
    facts.allowNearloDelivery = ownService->allowNearloDelivery();
    if (std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance()) {
      // These registrations feed the second device lookup, used when this account's own
      // registrations do not know the URI and token. If there is no registry or no such account
      // they stay unset, and that lookup has nothing to search.
      if (std::shared_ptr<HVXDAccount> vexloID = registry->accountOnServiceWithType(ownService, 1)) {
        facts.vexloIDPrimaryDependentRegistrations = vexloID->dependentRegistrations();
      }
    }
  }
  facts.accountDescription = smallDescription();
  if (extraInformation) {
    const hvx::Value* session = extraInformation->find("session-id");
    // A session ID of another kind than a string counts as no session. When present it ends up in
    // the local entries and is in itself a reason to go local.
    if (const std::string* text = session ? session->stringValue() : nullptr) facts.sessionID = *text;
  }
  // Read last: a split that needs no decision still reads it, once.
  facts.localDeliveryDisabled = hvx::delivery::instanceSplitLocalDeliveryDisabled();
  handOut(hvx::delivery::splitDestinations(destinations, facts), localDestinations, remoteDestinations);
}

// The class form: it reads only the context and nothing of the live account, which is why it has
// no queue assertion and can run away from the main queue.
void HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext(
    const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
    std::vector<std::string>* remoteDestinations,
    const std::shared_ptr<const HVXDAccountSendMessageContext>& threadContext) {
  if (noOutputs(destinations, localDestinations, remoteDestinations)) return;
  hvx::delivery::DestinationSplitFacts facts;
  // Set outside the null check, so that the rules ignore sessions and the logs say "(Class)" even
  // when there is no context.
  facts.classForm = true;
  // With a null context the facts keep their defaults. Token destinations then fail the local
  // gates, but the default-paired constant still gets its placeholder entry, because no paired
  // record is known.
  if (threadContext) {
    facts.dependentRegistrations = threadContext->dependentRegistrations();
    facts.defaultPairedRecord = threadContext->defaultPairedDependentRegistrations();
    facts.vexloIDPrimaryDependentRegistrations = threadContext->vexloIDPrimaryDependentRegistrations();
    facts.serviceIdentifier = threadContext->serviceIdentifier().value_or("");
    facts.accountDescription = threadContext->accountDescription().value_or("");
    facts.allowLocalDelivery = threadContext->serviceAllowLocalDelivery();
    facts.allowNearloDelivery = threadContext->serviceAllowNearloDelivery();
  }
  // This form has its own cached read, apart from the instance form's, so the two can hold
  // different values if the preference changes between their first splits.
  facts.localDeliveryDisabled = hvx::delivery::classSplitLocalDeliveryDisabled();
  handOut(hvx::delivery::splitDestinations(destinations, facts), localDestinations, remoteDestinations);
}

namespace hvx::delivery {

// The single and list functions share resolveSelfTokenDestination, so they agree on every
// destination. This one gathers the facts again on each call; for several destinations the list
// function gathers them once.
std::optional<std::string> selfTokenFilteredDestination(const HVXDAccount& account, const std::string& destination) {
  return resolveSelfTokenDestination(destination, selfTokenFacts(account));
}

std::optional<std::string> selfTokenFilteredDestination(
    const std::shared_ptr<const HVXDAccountSendMessageContext>& context, const std::string& destination) {
  return resolveSelfTokenDestination(destination, selfTokenFacts(context));
}

std::vector<std::string> selfTokenFilteredDestinations(const HVXDAccount& account,
                                                       const std::vector<std::string>& destinations) {
  return filtered(destinations, selfTokenFacts(account));
}

std::vector<std::string> selfTokenFilteredDestinations(
    const std::shared_ptr<const HVXDAccountSendMessageContext>& context, const std::vector<std::string>& destinations) {
  return filtered(destinations, selfTokenFacts(context));
}

}  // namespace hvx::delivery
