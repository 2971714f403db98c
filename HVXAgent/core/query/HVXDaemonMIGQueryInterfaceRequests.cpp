// The four requests of the ID-status query endpoint.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/core/clients/ClientRegistryLog.h"
#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/query/PendingQueryReply.h"
#include "HVXAgent/core/query/QueryKeys.h"
#include "HVXAgent/core/query/QueryLogRedaction.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/api/HVXStatusQueryQueue.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::core {

namespace {

namespace keys = query_keys;

// Shared by the request handlers below, so their lines appear under the same log category as the
// class name.
constexpr hvx::LogHandle kRequestsLog = OSLogHandleForHVXCategory("HVXDaemonMIGQueryInterface");

// What a status request answers for: the service named, its query service and its accounts.
struct ServiceAccounts {
  std::shared_ptr<::HVXDService> service;
  std::string queryService;  // empty when the service is unknown
  // In the order the account controller returns them. The selection loops below take the first
  // match, so this order decides which account answers.
  std::vector<std::shared_ptr<HVXDAccount>> accounts;
};

// Turns the service name of a request into what the handlers need. An unknown service gives an
// empty query service and no accounts, so callers test those two instead of the service pointer. A
// known service without a query service still gets its accounts.
ServiceAccounts serviceAccountsFor(const std::optional<std::string>& identifier) {
  ServiceAccounts found;
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  found.service = services ? services->serviceWithIdentifier(identifier) : nullptr;
  if (!found.service) return found;
  found.queryService = found.service->queryService().value_or("");
  if (std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance()) {
    found.accounts = registry->accountsOnService(found.service);
  }
  return found;
}

// Passing the sentinel itself as the URI makes the resolver take its account branches (KS handle,
// login ID or first URI) instead of returning the argument unchanged. The result can be null or
// empty, so check it with hasFromURI before use.
std::optional<std::string> selfAliasFromURI(const HVXDAccount& account) {
  return HVXDaemonFromURIResolvingSelfAlias(kHVXServiceDefaultsSentinelSelfAlias, &account);
}

bool hasFromURI(const std::optional<std::string>& fromURI) { return fromURI && !fromURI->empty(); }

std::string truncated(const std::optional<std::string>& uri) { return QLTruncatedLoggingStringForString(uri.value_or("")); }

std::string describe(const hvx::ValueDictionary& dictionary) { return redactedQueryDescription(hvx::Value(dictionary)); }

// URIs or statuses keyed by URI for the log, truncated as under "destinations".
std::string describeHandles(hvx::Value value) {
  // The redactor chooses what to truncate by key, so a bare array or map of URIs has no key to
  // match. Wrapping it under "destinations" gets it truncated.
  hvx::ValueDictionary wrapper;
  wrapper.set(std::string(query_keys::kDestinations), std::move(value));
  return describe(wrapper);
}

hvx::Value arrayOf(const std::vector<std::string>& uris) {
  hvx::Value::Array items;
  for (const std::string& uri : uris) items.emplace_back(uri);
  return hvx::Value(std::move(items));
}

}  // namespace

void HVXDaemonMIGQueryInterface::requestServiceCache(const std::shared_ptr<platform::IpcConnection>& connection,
                                                     const platform::IpcMessage& message,
                                                     const QueryRequest& request) {
  std::optional<platform::IpcMessage> reply = QLBraskCreateReply(message);
  if (!reply) {
    QLWarn(kRequestsLog, "Could not create reply message for cache request");
    return;
  }
  if (!admits(request.kind, connection->auditToken())) {
    QLWarn(kRequestsLog, "Incoming cache query, but %d is not entitled to access the cache", connection->pid());
    // A refused peer still gets an answer: the reply with no service, cache or transaction ID
    // added to it.
    connection->sendReply(std::move(*reply));
    return;
  }
  const ServiceAccounts found = serviceAccountsFor(request.service);
  std::optional<hvx::ValueDictionary> cache;
  std::shared_ptr<HVXIDStatusQueryController> controller = HVXIDStatusQueryController::sharedInstance();
  // The cache is looked up by query service, which can differ from the name in the request. The
  // reply below repeats the requested name. With an unknown service the query service is empty and
  // no lookup is made.
  if (controller && !found.queryService.empty()) {
    if (std::optional<hvx::Value> copy = controller->currentCacheForService(found.queryService)) {
      cache = copy->as<hvx::ValueDictionary>();
    }
  }
  QLInsertStringsToBraskDictionary(reply->body(), {{keys::kService, request.service}});
  QLInsertDictionariesToBraskDictionary(reply->body(), {{keys::kCache, std::move(cache)}});
  QLInsertStringsToBraskDictionary(reply->body(), {{keys::kTransactionID, request.transactionID}});
  connection->sendReply(std::move(*reply));
}

// Answers within the call from statuses the controller already holds, without going through the
// status query queue. The result is nested as service, then URI, then status.
void HVXDaemonMIGQueryInterface::requestCachedIDStatus(const std::shared_ptr<platform::IpcConnection>& connection,
                                                       const platform::IpcMessage& message,
                                                       const QueryRequest& request) {
  std::optional<platform::IpcMessage> reply = QLBraskCreateReply(message);
  if (!reply) {
    QLWarn(kRequestsLog, "Could not create reply message for cached id status query");
    return;
  }
  if (!admits(request.kind, connection->auditToken())) {
    QLWarn(kRequestsLog, "Incoming cached id status query, but %d is not entitled to access the cache",
           connection->pid());
    connection->sendReply(std::move(*reply));
    return;
  }
  const ServiceAccounts found = serviceAccountsFor(request.service);
  std::shared_ptr<HVXDAccount> account;
  for (const std::shared_ptr<HVXDAccount>& candidate : found.accounts) {
    // This test asks for registered and enabled, where the fresh query asks isUsableForSending().
    // Both pass over local accounts. With a local account, a disabled one and two good ones in
    // that order, the third is used, two skip lines are logged and the fourth is not looked at.
    if (candidate->isRegistered() && candidate->isEnabled() && candidate->accountType() != kHVXAccountTypeLocal) {
      account = candidate;
      break;
    }
    QLLog(kRequestsLog, "Skipping %@, not usable for sending", candidate->smallDescription());
  }
  if (!account) {
    QLLog(kRequestsLog, "No registered account for service %@, bailing...", serviceForLog(request.service));
    // Without an account the reply carries no destinations, service or transaction ID. The missing
    // from-URI case below differs: it sends all three keys, with an empty destinations dictionary.
    connection->sendReply(std::move(*reply));
    return;
  }

  hvx::ValueDictionary result;
  const std::optional<std::string> fromURI = selfAliasFromURI(*account);
  if (!hasFromURI(fromURI)) {
    QLLog(kRequestsLog, "No fromURI for account %@", account->smallDescription());
  } else {
    std::shared_ptr<HVXIDStatusQueryController> controller = HVXIDStatusQueryController::sharedInstance();
    hvx::ValueDictionary statuses;
    // Statuses are keyed by the resolved URI, so a requester that sent the self alias finds its
    // status under the account's KS handle. If the account has no KS handle, the alias is dropped
    // and gets no entry.
    for (const std::string& uri : HVXDaemonURIsResolvingSelfAlias(request.destinations, account.get())) {
      QLLog(kRequestsLog, "Looking up cached value for %@ -> %@", QLTruncatedLoggingStringForString(uri),
            truncated(fromURI));
      // The status is 0 when there is no controller, so each resolved URI still gets an entry.
      const int64_t status = controller ? controller->cachedIDStatusForIDFromURIFromService(uri, *fromURI, found.queryService) : 0;
      statuses.set(uri, hvx::Value(status));
    }
    // Keyed by the service as requested, although the lookup used the query service. A request for
    // "A" whose query service is "B" reads the cache under "B" and returns {"A": {uri: status}}.
    result.set(request.service.value_or(""), hvx::Value(std::move(statuses)));
  }
  reply->body().set(std::string(keys::kDestinations), hvx::Value(std::move(result)));
  QLInsertStringsToBraskDictionary(reply->body(),
                                   {{keys::kService, request.service}, {keys::kTransactionID, request.transactionID}});
  QLLog(kRequestsLog, "Sending id status results %@", describe(reply->body()));
  connection->sendReply(std::move(*reply));
}

// Prepares the reply and hands the work to the status query queue; the answer goes out later
// through PendingQueryReply. The request is taken by value because it moves into a block that can
// outlive this call.
void HVXDaemonMIGQueryInterface::requestIDStatus(const std::shared_ptr<platform::IpcConnection>& connection,
                                                 const platform::IpcMessage& message, QueryRequest request) {
  std::optional<platform::IpcMessage> reply = QLBraskCreateReply(message);
  if (!reply) {
    QLWarn(kRequestsLog, "Could not create reply message for id status query");
    return;
  }
  if (!admits(request.kind, connection->auditToken())) {
    QLWarn(kRequestsLog, "Incoming id status query, but %d is not entitled to query id status", connection->pid());
    connection->sendReply(std::move(*reply));
    return;
  }
  QLLog(kRequestsLog, "__HandleIDStatusQuery - enqueuing");
  // Filled in before queueing so that a reply without results also carries the service and
  // transaction ID. It must also come before the request is moved into the block below.
  QLInsertStringsToBraskDictionary(reply->body(),
                                   {{keys::kService, request.service}, {keys::kTransactionID, request.transactionID}});
  // Shared by the query block, its clean-up and the controller's completion, so the reply lives as
  // long as one of them may still need it.
  auto pending = std::make_shared<PendingQueryReply>(connection, std::move(*reply));

  // Fetched on the first admitted request and then kept. While it is null, the next request tries
  // again.
  if (!statusQueryQueue_) statusQueryQueue_ = HVXStatusQueryQueue::sharedInstance();
  // Captures the pending reply and the request but not this, and runIDStatusQuery is static, so
  // the block does not depend on the interface still existing when it runs.
  HVXStatusQueryQueue::Block query = [pending, request = std::move(request)] {
    // Must come before the query runs. The controller's completion may arrive after the block has
    // returned; a clean-up that ran in between without this mark would send an empty reply, and
    // the results would then be discarded.
    pending->markStarted();
    runIDStatusQuery(pending, request);
  };
  if (!statusQueryQueue_) {
    QLWarn(kRequestsLog, "No status query queue, running the id status query at once");
    query();
    return;
  }
  // A query the queue drops never starts; its requester still gets the reply, without results.
  HVXStatusQueryQueue::Block cleanup = [pending] {
    if (pending->started() || !pending->isPending()) return;
    QLWarn(kRequestsLog, "The status query queue dropped an id status query, replying without results");
    pending->send();
  };
  statusQueryQueue_->enqueueQueryBlockCleanup(std::move(query), std::move(cleanup));
}

// Service, account, from-URI and certificate are looked up here, not when the request was queued,
// so they reflect the state at the time the query runs. Each early exit sends the reply without
// destinations; otherwise the completion block sends it.
void HVXDaemonMIGQueryInterface::runIDStatusQuery(const std::shared_ptr<PendingQueryReply>& pending,
                                                  const QueryRequest& request) {
  const ServiceAccounts found = serviceAccountsFor(request.service);
  std::shared_ptr<HVXDAccount> account;
  for (const std::shared_ptr<HVXDAccount>& candidate : found.accounts) {
    QLLog(kRequestsLog, "Checking account %@, isRegistered %@", candidate->smallDescription(),
          candidate->isRegistered() ? "YES" : "NO");
    if (candidate->isUsableForSending() && candidate->accountType() != kHVXAccountTypeLocal) {
      account = candidate;
      break;
    }
    QLLog(kRequestsLog, "Skipping %@, not usable for sending", candidate->smallDescription());
  }
  if (!account) QLLog(kRequestsLog, "No registered account for service %@", serviceForLog(request.service));

  const std::optional<std::string> fromURI = account ? selfAliasFromURI(*account) : std::nullopt;
  if (account && !hasFromURI(fromURI)) QLLog(kRequestsLog, "No fromURI for account %@", account->smallDescription());
  // Past this point both account and fromURI can be dereferenced.
  if (!account || !hasFromURI(fromURI)) {
    QLLog(kRequestsLog, "No registered account for service after if %@, bailing...", serviceForLog(request.service));
    pending->send();
    return;
  }

  QLLog(kRequestsLog, "Using %@ to perform id query.", account->smallDescription());
  std::vector<std::string> uris = HVXDaemonURIsResolvingSelfAlias(request.destinations, account.get());
  const std::optional<hvx::Value> identity = account->_certForFromURI(*fromURI);
  std::shared_ptr<HVXIDStatusQueryController> controller = HVXIDStatusQueryController::sharedInstance();
  // The URI list can be empty even when the request named destinations: a lone self alias is
  // dropped if the account has no KS handle.
  if (!identity || uris.empty() || !controller) {
    QLWarn(kRequestsLog, "No URIs or cert after filtering destinations %@, bailing...",
           describeHandles(arrayOf(uris)));
    pending->send();
    return;
  }

  // Stays true unless the request has is-lumadeck set and the bag value is true. A missing bag or
  // key leaves queries allowed, and other requests do not consult the bag.
  bool allowQuery = true;
  if (request.isLumadeck) {
    std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(0);
    if (bag && bag->boolForKey(keys::kDisableLumadeckQueriesBagKey).value_or(false)) allowQuery = false;
  }
  // Copied for the completion block, which may run after the request behind the reference has been
  // destroyed.
  const std::string requestedService = request.service.value_or("");
  const std::string queryService = found.queryService;
  controller->requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      uris, *identity, *fromURI, queryService, true, allowQuery,
      [pending, requestedService, queryService](const hvx::Value& updates, const std::string& updateFromURI,
                                                const std::string& updateService, bool success,
                                                const std::optional<HVXError>& error) {
        QLLog(kRequestsLog,
              "Received status query updates (idStatusUpdates: %@)  (updateFromURI: %@)  (updateService: %@)  "
              "(success: %@)  (error: %@) - replyMessage? %@",
              describeHandles(updates),
              QLTruncatedLoggingStringForString(updateFromURI), updateService, success ? "YES" : "NO",
              error ? error->description() : std::string("(null)"), pending->isPending() ? "YES" : "NO");
        // The completion can be called again after the reply has gone. Such a call ends here after
        // logging, since body() requires a pending reply.
        if (!pending->isPending()) return;
        // Updates arrive keyed by query service and are returned under the requested name: {"B":
        // {uri: status}} becomes {"A": {uri: status}} when "A" was asked for. If the entry is
        // absent or not a dictionary, the reply goes out without destinations. The success flag
        // and error are logged but do not affect the reply.
        if (const hvx::Value* entry = updates.dictionaryValue() ? updates.dictionaryValue()->find(queryService) : nullptr) {
          if (entry->dictionaryValue()) {
            hvx::ValueDictionary destinations;
            destinations.set(requestedService, *entry);
            pending->body().set(std::string(keys::kDestinations), hvx::Value(std::move(destinations)));
          }
        }
        QLLog(kRequestsLog, "Sending id status results %@", describe(pending->body()));
        pending->send();
      });
}

// Writes one status into the controller's cache and sends no reply, whether the update is stored,
// refused or ignored.
void HVXDaemonMIGQueryInterface::setIDStatus(const std::shared_ptr<platform::IpcConnection>& connection,
                                             const QueryRequest& request) {
  if (!admits(request.kind, connection->auditToken())) {
    QLWarn(kRequestsLog, "*** Incoming ID status update, from un-entitled proess: %d", connection->pid());
    return;
  }
  // A status stored under no destination or service, or a status that is not a number, would
  // only overwrite the cache with nothing a lookup asks for.
  if (!request.status || !request.destination || request.destination->empty() || !request.service ||
      request.service->empty()) {
    QLWarn(kRequestsLog, "Ignoring an ID status update from peer(%d) without a destination, service or integer status",
           connection->pid());
    return;
  }
  QLLog(kRequestsLog, "*** Incoming ID status update: %d  (service: %@)  (destination: %@)", *request.status,
        serviceForLog(*request.service), truncated(request.destination));
  if (std::shared_ptr<HVXIDStatusQueryController> controller = HVXIDStatusQueryController::sharedInstance()) {
    // Stored under a fixed from-URI instead of one taken from an account. The service and
    // destination are passed as the request gave them, with no query-service lookup or alias
    // resolution.
    controller->setCachedIDStatusForIDFromURIFromService(*request.status, *request.destination,
                                                         std::string(keys::kSetStatusFromURI), *request.service);
  }
}

}  // namespace hvx::core
