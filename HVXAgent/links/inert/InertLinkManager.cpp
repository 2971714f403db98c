/*
 * Answers the operations that owe their caller something: a released packet, a result code or a
 * handler call. The errors come from one helper, so they differ in domain and description but
 * share one code. Three of the handlers run later on the main queue, while the key-exchange
 * handler runs inside the call itself. No state is kept between calls, so they may come in any
 * order.
 */
#include "HVXAgent/links/inert/InertLinkManager.h"

#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kInertLinkManagerLog = OSLogHandleForTransportCategory("LinkManager");

// As the code is the same for each error built here, the domain is what tells a missing global
// link from a missing UDP global link or a failure of the link manager itself.
HVXError noLinkError(const char* domain, const char* description) {
  hvx::ValueDictionary userInfo;
  userInfo.set(kHVXErrorDescriptionKey, hvx::Value(std::string(description)));
  return HVXError(domain, kHVXLinkManagerNoLinkErrorCode, std::move(userInfo));
}

}  // namespace

void InertLinkManager::start() { logNotYetAvailable("HVXLinkManager", "start"); }

HVXLinkSendResult InertLinkManager::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                            const OptionalID&, const OptionalID&) {
  // A packet that is not caller-owned is given up by the caller even though nothing is sent, so it
  // must not be touched after this call. A caller-owned one stays with the caller, and a null
  // packet gets the same result.
  if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  return HVXLinkSendResultNotConnected;
}

void InertLinkManager::connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&,
                                                                       const HVXGlobalLinkSessionInfo&,
                                                                       ErrorHandler connectReadyHandler) {
  QLLog(kInertLinkManagerLog, "No GlobalLink is found.");
  if (!connectReadyHandler) return;
  HVXError error = noLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.");
  // The handler is moved and the error copied into the block, which therefore needs neither this
  // object nor the caller's arguments when it runs. An empty handler has already been turned away
  // above, so the block calls it unchecked.
  platform::Queue::main().async([handler = std::move(connectReadyHandler), error] { handler(error); });
}

void InertLinkManager::sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data&,
                                                           ErrorHandler completionHandler) {
  QLLog(kInertLinkManagerLog, "sendSKEData - sessionID %@, there is no link for sendSKEData (links:%@)", sessionID,
        std::string("(null)"));
  // Runs on the caller's thread before this method returns, so the caller must not hold a
  // non-recursive lock that the handler also takes.
  if (completionHandler) completionHandler(noLinkError(kHVXLinkManagerErrorDomain, "there is no link for sendSKEData"));
}

void InertLinkManager::createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&,
                                                                                  const std::string&,
                                                                                  DataReadyHandler dataReadyHandler) {
  QLLog(kInertLinkManagerLog, "No UDPGlobalLink is found.");
  if (!dataReadyHandler) return;
  HVXError error = noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found");
  // The data argument is nullopt on this path, so a handler has to check for it, or for the error,
  // before it reads the data.
  platform::Queue::main().async([handler = std::move(dataReadyHandler), error] { handler(std::nullopt, error); });
}

void InertLinkManager::processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
    const std::string&, const hvx::Data&, ErrorHandler completionHandler) {
  QLLog(kInertLinkManagerLog, "No UDPGlobalLink is found.");
  if (!completionHandler) return;
  // Unlike the method above, the handler takes only an error, as this step produces no data to
  // hand back.
  HVXError error = noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found");
  platform::Queue::main().async([handler = std::move(completionHandler), error] { handler(error); });
}

}  // namespace hvx::links
