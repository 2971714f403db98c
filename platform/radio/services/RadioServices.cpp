/*
 * Chooses, at each creation call, between the installed radio and the makers of unsupported
 * clients, so callers need no check for a missing radio. The choice is not revisited: a client
 * made before a radio is installed stays an unsupported one.
 */
#include "platform/radio/services/RadioServices.h"

#include <utility>

std::shared_ptr<RZVelith> RZVelith::initWithDelegateQueue(std::weak_ptr<RZVelithDelegate> delegate,
                                                          platform::Queue queue) {
  // The moves here happen only when a radio exists, and this branch returns, so the fallback below
  // still has delegate and queue intact.
  if (const auto radio = platform::RadioServices::sharedInstance()) return radio->makeVelith(std::move(delegate), std::move(queue));
  return platform::makeUnsupportedVelith(std::move(delegate), std::move(queue));
}

namespace platform {

std::shared_ptr<BluetoothCentralService> BluetoothCentralService::create(
    std::weak_ptr<BluetoothCentralServiceDelegate> delegate, Queue queue) {
  if (const auto radio = RadioServices::sharedInstance()) return radio->makeCentralService(std::move(delegate), std::move(queue));
  return makeUnsupportedCentralService(std::move(delegate), std::move(queue));
}

std::shared_ptr<BluetoothPipeService> BluetoothPipeService::create(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                                   Queue queue) {
  if (const auto radio = RadioServices::sharedInstance()) return radio->makePipeService(std::move(delegate), std::move(queue));
  return makeUnsupportedPipeService(std::move(delegate), std::move(queue));
}

}  // namespace platform
