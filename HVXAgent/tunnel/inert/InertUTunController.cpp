/*
 * Answers calls to the tunnel controller interface without doing tunnel work. Apart from
 * linkManager, each method writes a log line first, then returns, gives an empty or zero value, or
 * queues a fixed result for the caller's handler. Handlers go to the main queue, except those for
 * opening, closing and obliterating, which go to the queue the caller passed. No method reads or
 * writes member data, so calls can come in any order and do not affect each other.
 */
#include "HVXAgent/tunnel/inert/InertUTunController.h"

#include <memory>
#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"

namespace hvx::tunnel {
namespace {

// Used by the methods that write their own log text; the rest go through notYet, which does not
// use this handle.
constexpr hvx::LogHandle kInertUTunLog = OSLogHandleForTransportCategory("UTun");

// The operation is a literal typed out in each method, so renaming a method means changing its
// literal by hand. The log names the interface HVXUTunController, not this class.
void notYet(std::string_view operation) { logNotYetAvailable("HVXUTunController", operation); }

// The code is the same for each caller and only the domain differs, so a receiver has to look at
// the domain to tell a missing UDP global link from a missing global link.
HVXError noLinkError(const char* domain, const char* description) {
  return HVXError(domain, kHVXLinkManagerNoLinkErrorCode, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}

// A handler posted to the main queue; queues hold copyable tasks, so the move-only callback
// travels behind a shared pointer.
template <class Handler, class... Args>
void postToMain(Handler handler, Args... args) {
  // An empty handler posts nothing, so callers pass theirs on without testing it first.
  if (!handler) return;
  // The shared pointer also keeps the handler alive after the calling method has returned, until
  // the queue lets go of the task.
  auto shared = std::make_shared<Handler>(std::move(handler));
  // The arguments are captured by value, because the caller's temporaries are gone when the task
  // runs. They reach the handler as the types deduced here, which is why callers spell out
  // int64_t{0} or std::optional<HVXError>.
  platform::Queue::main().async([shared, args...]() mutable { (*shared)(args...); });
}

}  // namespace

// With no handler and no return value, the log line is the one trace these calls leave; the caller
// cannot tell that nothing happened.
void InertUTunController::reloadSettings() { notYet("reloadSettings"); }
void InertUTunController::cleanupSocketsForClient(const std::string&) { notYet("cleanupSocketsForClient"); }
void InertUTunController::stopGlobalLink(const std::string&) { notYet("stopGlobalLink"); }
void InertUTunController::startGlobalLinkForDefaultPairedDevice() { notYet("startGlobalLinkForDefaultPairedDevice"); }

// The map is empty rather than filled with zeros: asking for two services gives 0 entries, not 2,
// so a caller must allow for a missing key.
std::map<std::string, HVXServiceStatistics> InertUTunController::perServiceDataTransferredForDeviceServices(
    const std::string&, const std::vector<std::string>&) {
  notYet("perServiceDataTransferredForDeviceServices");
  return {};
}

// No device is recorded, so connectPairedDevice does the same whether or not addPairedDevice came
// before it, and deleting an unknown device is no special case.
void InertUTunController::startLocalSetup() { notYet("startLocalSetup"); }
void InertUTunController::addPairedDevice(const std::string&) { notYet("addPairedDevice"); }
void InertUTunController::connectPairedDevice(const std::string&) { notYet("connectPairedDevice"); }
void InertUTunController::deletePairedDevice(const std::string&) { notYet("deletePairedDevice"); }
void InertUTunController::obliterateConnectionInfo() { notYet("obliterateConnectionInfo"); }
void InertUTunController::tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string&,
                                                                    const std::optional<std::string>&) {
  notYet("tearDownEncryptionForDeviceUniqueIDCbuuid");
}

// The completion is captured directly instead of behind a shared pointer, which compiles only
// while its type can be copied and called as const. The queue is used as it was passed; no default
// replaces an empty one, unlike in the open and close methods.
void InertUTunController::obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                                     platform::Queue completionQueue) {
  notYet("obliterateConnectionInfoWithCompletionBlockCompletionQueue");
  // Nothing to forget, so nothing failed.
  if (completion) completionQueue.async([completion = std::move(completion)] { completion(true); });
}

std::map<std::string, HVXServiceStatistics>
InertUTunController::onTransportThread_PerServiceDataTransferredForDeviceServices(const std::string&,
                                                                                const std::vector<std::string>&) {
  notYet("onTransportThread_PerServiceDataTransferredForDeviceServices");
  return {};
}

void InertUTunController::openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options,
                                                                      platform::Queue queue,
                                                                      OpenSocketCompletion completion) {
  notYet("openSocketWithOptionsQueueCompletionHandler");
  if (!completion) return;
  // A missing option and one without a string value both lead to an empty cbuuid, and the open
  // still answers with the same error code. Both pointers are tested because either lookup can
  // give null.
  const hvx::Value* cbuuidValue = options.find(HVXOpenSocketOptionCBUUIDKey);
  const std::string* cbuuidText = cbuuidValue ? cbuuidValue->stringValue() : nullptr;
  const std::string cbuuid = cbuuidText ? *cbuuidText : std::string();
  // Built before the task is queued and captured by value, so the task needs nothing from options,
  // which the caller may destroy once this returns. For a cbuuid of "A" the description starts
  // with "A: openSocketWithOptions unable".
  const HVXError error = HVXError(
      kHVXUTunErrorDomain, kHVXUTunErrorUnableToCreateDevice,
      hvx::ValueDictionary{{kHVXErrorDescriptionKey,
                            hvx::formatLog("%@: openSocketWithOptions unable to create new device - cannot continue",
                                           cbuuid)}});
  // Opening falls back to the main queue while closing falls back to the global one, so the two
  // defaults must not be merged.
  if (!queue) queue = platform::Queue::main();
  auto shared = std::make_shared<OpenSocketCompletion>(std::move(completion));
  // The -1 stands where a socket would be, so a caller should test the error or the socket before
  // using the other values.
  queue.async([shared, error] { (*shared)(std::nullopt, 0, std::nullopt, 0, -1, error); });
}

void InertUTunController::closeSocketWithOptions(const hvx::ValueDictionary&) { notYet("closeSocketWithOptions"); }

// The options are not looked at, so closing a socket that was never opened gets the same four
// zeros and no error.
void InertUTunController::closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&,
                                                                       platform::Queue queue,
                                                                       CloseSocketCompletion completion) {
  notYet("closeSocketWithOptionsQueueCompletionHandler");
  if (!completion) return;
  if (!queue) queue = platform::Queue::global();
  auto shared = std::make_shared<CloseSocketCompletion>(std::move(completion));
  queue.async([shared] { (*shared)(0, 0, 0, 0); });
}

// Nothing counts suspends against resumes, so they need not be balanced here.
void InertUTunController::suspendSocketWithOptions(const hvx::ValueDictionary&) { notYet("suspendSocketWithOptions"); }
void InertUTunController::resumeSocketWithOptions(const hvx::ValueDictionary&) { notYet("resumeSocketWithOptions"); }

// No version is made up: callers get none, as for a peer that has not announced one.
std::optional<std::string> InertUTunController::controlChannelVersionForCbuuid(const std::string&) {
  notYet("controlChannelVersionForCbuuid");
  return std::nullopt;
}

// The message is dropped, not queued, so it will not go out later. The token is the only argument
// logged; the count and the negotiation data stay out of the log.
void InertUTunController::sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token, uint32_t,
                                                                                   const hvx::Data&) {
  QLLog(kInertUTunLog, "Drop OTR negotiation message for %@, link is not connected.", token);
}

void InertUTunController::sendSuspendOTRNegotiationMessage(const std::string& token) {
  QLLog(kInertUTunLog, "Drop suspend OTR negotiation message for %@, link is not connected.", token);
}

// Writes no log line, so asking repeatedly does not fill the log.
std::shared_ptr<HVXLinkManager> InertUTunController::linkManager() const { return nullptr; }
void InertUTunController::startUDPGlobalLinkForDevice(const std::string&) { notYet("startUDPGlobalLinkForDevice"); }
void InertUTunController::stopUDPGlobalLinkForDevice(const std::string&) { notYet("stopUDPGlobalLinkForDevice"); }
void InertUTunController::stopUDPGlobalLinkForDefaultPairedDevice() {
  notYet("stopUDPGlobalLinkForDefaultPairedDevice");
}

void InertUTunController::createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&,
                                                                                     const std::string&,
                                                                                     DataReadyHandler dataReadyHandler) {
  notYet("createConnectionDataForDeviceLocalPartyIDDataReadyHandler");
  // The values are made in the task: g++ 12 takes a copied empty optional<vector> for uninitialised.
  if (!dataReadyHandler) return;
  // Does by hand what postToMain does, because that helper would capture the empty optional and
  // the error as copies.
  auto shared = std::make_shared<DataReadyHandler>(std::move(dataReadyHandler));
  platform::Queue::main().async([shared] {
    (*shared)(std::nullopt, noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found"));
  });
}

// Shares its error text and domain with createConnectionDataForDeviceLocalPartyIDDataReadyHandler,
// so both halves of the connection data exchange fail alike.
void InertUTunController::processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
    const std::string&, const hvx::Data&, ErrorHandler completionHandler) {
  notYet("processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler");
  postToMain(std::move(completionHandler),
             std::optional<HVXError>(noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found")));
}

// There is no handler to take an error, so a caller waiting for the connection learns nothing from
// this call.
void InertUTunController::startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string&, bool,
                                                                                        const OptionalID&, bool) {
  notYet("startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck");
}

void InertUTunController::connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) {
  notYet("connectGlobalLinkForDefaultPairedDevice");
}

// Differs from connectGlobalLinkForDefaultPairedDevice in that the failure reaches the caller,
// through the main queue, and not just the log.
void InertUTunController::connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&,
                                                                          const HVXGlobalLinkSessionInfo&,
                                                                          ErrorHandler connectReadyHandler) {
  notYet("connectGlobalLinkSessionInfoConnectReadyHandler");
  postToMain(std::move(connectReadyHandler),
             std::optional<HVXError>(noLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.")));
}

void InertUTunController::disconnectGlobalLinkCompletionHandler(const std::string&, ErrorHandler) {
  // Only a session's global link answers a disconnect; there is none.
  notYet("disconnectGlobalLinkCompletionHandler");
}

void InertUTunController::setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const OptionalID&,
                                                                       const hvx::ValueDictionary&) {
  notYet("setAcceptedRelaySessionRelaySessionIDOptions");
}

void InertUTunController::getLinkInformationForDeviceCompletionHandler(const std::string&,
                                                                       LinkInformationHandler completionHandler) {
  notYet("getLinkInformationForDeviceCompletionHandler");
  // The braces with int64_t matter: plain zeros would be captured as int and converted only when
  // the handler is called.
  postToMain(std::move(completionHandler), int64_t{0}, int64_t{0});
}

// This and the next two methods log a failure caused by the link manager, which matches
// linkManager returning null.
void InertUTunController::setPreferInfraWiFi(bool) {
  QLLog(kInertUTunLog, "setPreferInfraWiFi failed due to invalid linkManager");
}

void InertUTunController::setLinkPreferences(const std::string&) {
  QLLog(kInertUTunLog, "setLinkPreferences failed due to invalid linkManager");
}

hvx::ValueDictionary InertUTunController::copyLinkStatsDict() {
  QLLog(kInertUTunLog, "copyLinkStatsDict failed due to invalid linkManager");
  return {};
}

HVXUTunController::PerServiceQueueStatistics InertUTunController::perServiceDataSentForDeviceServices(
    const std::string&, const std::vector<std::string>&) {
  notYet("perServiceDataSentForDeviceServices");
  return {};
}

HVXUTunController::PerServiceQueueStatistics InertUTunController::perServiceDataReceivedForDeviceServices(
    const std::string&, const std::vector<std::string>&) {
  notYet("perServiceDataReceivedForDeviceServices");
  return {};
}

// Zero is returned for any device and any list of services, an unknown device or an empty list
// included.
uint64_t InertUTunController::totalPacketsSentForDeviceServices(const std::string&, const std::vector<std::string>&) {
  notYet("totalPacketsSentForDeviceServices");
  return 0;
}

uint64_t InertUTunController::totalPacketsReceivedForDeviceServices(const std::string&,
                                                                    const std::vector<std::string>&) {
  notYet("totalPacketsReceivedForDeviceServices");
  return 0;
}

// No counter is kept here, so the statistics read the same before and after.
void InertUTunController::clearStats() { notYet("clearStats"); }

}  // namespace hvx::tunnel
