/*
 * Sends test data over a link whose runtime type is the UDP relay link; any other link, or a null
 * one, is silently ignored.
 */
#include "HVXAgent/accounts/Account.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/inert/InertDaemon.h"
#include "HVXAgent/registration/Store.h"

void sendTestData(std::shared_ptr<HVXLink> link) {
  if (auto relayLink = std::dynamic_pointer_cast<hvx::relay::HVXUDPRelayLink>(link)) relayLink->sendTestData();
}
