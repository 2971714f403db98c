/*
 * Keeps the process-wide makers of the two delivery kinds and the behavior that deliveries share:
 * signing a message into headers and listing unsent messages. Both installed makers sit behind one
 * mutex, and an empty one is answered with a maker of UnavailableMessageDelivery, so callers can
 * call what they get without checking it.
 */
#include "platform/delivery/PXMessageDelivery.h"

#include <mutex>

#include "platform/delivery/MessageSigning.h"
#include "platform/delivery/UnavailableMessageDelivery.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace {

std::mutex classMutex;
PXMessageDelivery::DeliveryClass installedClass;
PXMessageDelivery::DeliveryClass installedPushClass;

std::shared_ptr<PXMessageDelivery> newUnavailableDelivery() {
  return std::make_shared<hvx::delivery::UnavailableMessageDelivery>();
}

std::shared_ptr<PXMessageDelivery> newUnavailablePushDelivery() {
  return std::make_shared<hvx::delivery::UnavailableMessageDelivery>(hvx::delivery::UnavailableMessageDelivery::Kind::push);
}

}  // namespace

PXMessageDelivery::DeliveryClass PXMessageDelivery::HTTPMessageDeliveryClass() {
  std::lock_guard<std::mutex> lock(classMutex);
  // Returned as a copy, so a later install does not affect a caller that already holds this maker.
  if (installedClass) return installedClass;
  return newUnavailableDelivery;
}

void PXMessageDelivery::setHTTPMessageDeliveryClass(DeliveryClass deliveryClass) {
  std::lock_guard<std::mutex> lock(classMutex);
  installedClass = std::move(deliveryClass);
}

std::shared_ptr<PXMessageDelivery> PXMessageDelivery::newHTTPMessageDelivery() {
  // The lock is released once the getter returns, before the maker runs. A maker may therefore
  // call these static functions itself; with the non-recursive mutex still held, that would
  // deadlock.
  std::shared_ptr<PXMessageDelivery> delivery = HTTPMessageDeliveryClass()();
  // An installed maker may return null; the fallback keeps the promise of a non-null delivery.
  return delivery ? delivery : newUnavailableDelivery();
}

PXMessageDelivery::DeliveryClass PXMessageDelivery::VPNSMessageDeliveryClass() {
  std::lock_guard<std::mutex> lock(classMutex);
  if (installedPushClass) return installedPushClass;
  return newUnavailablePushDelivery;
}

void PXMessageDelivery::setVPNSMessageDeliveryClass(DeliveryClass deliveryClass) {
  std::lock_guard<std::mutex> lock(classMutex);
  installedPushClass = std::move(deliveryClass);
}

std::shared_ptr<PXMessageDelivery> PXMessageDelivery::newVPNSMessageDelivery() {
  std::shared_ptr<PXMessageDelivery> delivery = VPNSMessageDeliveryClass()();
  return delivery ? delivery : newUnavailablePushDelivery();
}

bool PXMessageDelivery::_signMessageUseDataSignaturesBodyQueryStringIntoDictionary(const HVXBaseMessage& message,
                                                                                   bool /*useDataSignatures*/,
                                                                                   std::span<const uint8_t> body,
                                                                                   const std::string& queryString,
                                                                                   hvx::ValueDictionary& headers) {
  std::optional<hvx::delivery::RequestSigners> signers = hvx::delivery::requestSignersOfMessage(message);
  // No signers counts as success: the message wants no signature or has no key, and the headers
  // stay as they were.
  if (!signers) return true;
  // The nonce is made from the current time, and one nonce serves all signers of this request.
  std::optional<hvx::Data> nonce = hvx::delivery::makeRequestNonce(platform::Clock::now());
  if (!nonce) {
    QLWarn("Cannot sign %@: no random bytes for the nonce", message.description());
    return false;
  }
  const std::string bagKey = message.bagKey().value_or("");
  hvx::delivery::RequestSigningResult signature = hvx::delivery::signRequest(*signers, {bagKey, queryString, body}, *nonce);
  // Checked before the first header is written, so a failed signature cannot leave a partial set
  // in the caller's dictionary.
  if (!signature.ok()) {
    QLWarn("Cannot sign %@: %@", message.description(), signature.error);
    return false;
  }
  for (auto& [name, value] : signature.headers) headers.set(name, hvx::Value(std::move(value)));
  return true;
}

std::vector<std::shared_ptr<HVXBaseMessage>> PXMessageDelivery::unsentMessages() const {
  std::vector<std::shared_ptr<HVXBaseMessage>> messages = queuedMessages();
  const std::shared_ptr<HVXBaseMessage> current = currentMessage();
  // Compared by pointer, so a different message with equal content stays in the list.
  if (current) std::erase(messages, current);
  return messages;
}
