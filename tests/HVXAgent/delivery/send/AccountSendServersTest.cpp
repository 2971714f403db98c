// The class form of the account send entry, called from a serial queue as the outgoing router
// calls it, against a started hvx-directoryd and hvx-pushd: the remote half reaches the main
// queue, the delivery controller looks the peer up at the directory, seals for its device and
// hvx-pushd stores the message for it; the caller's final call comes once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/delivery/SendingAccountServersFixture.h"

namespace delivery_test {
namespace {

constexpr const char* kPeer = "mailto:peer@example.com";

class AccountSendServersTest : public SendingAccountServersFixture {
 protected:
  AccountSendServersTest() : SendingAccountServersFixture("hvx-account-send-servers", "SENDER") {}
};

TEST_F(AccountSendServersTest, AClassFormSendFromASerialQueueReachesThePeersDeviceAndEndsOnce) {
  const FakeDevice peer = addDevice(kPeer);
  ASSERT_FALSE(peer.token.empty());

  std::shared_ptr<const HVXDAccountSendMessageContext> context = account_->newSendMessageContext();
  ASSERT_TRUE(context);
  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setDestinations(std::vector<std::string>{kPeer});
  parameters->setFromID(selfURI());
  parameters->setCommand(int64_t{242});
  parameters->setPriority(300);
  parameters->setData(hvx::Data{'h', 'e', 'l', 'l', 'o'});
  parameters->setEncryptPayload(true);
  parameters->setAccountUUID(account_->uniqueID());

  struct Call {
    int64_t code;
    bool lastCall;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<HVXDService> service = account_->service();
  const platform::Queue queue = platform::Queue::serial("account-send-test");
  queue.async([parameters, service, context, calls] {
    ::HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
        parameters, service, context, nullptr,
        [calls](int64_t code, const std::optional<HVXError>&, bool lastCall) { calls->push_back({code, lastCall}); });
  });

  auto finals = [calls] {
    size_t count = 0;
    for (const Call& call : *calls) count += call.lastCall;
    return count;
  };
  ASSERT_TRUE(until([&] { return finals() > 0; })) << "the send did not complete";
  settle();
  EXPECT_EQ(finals(), 1u);
  EXPECT_EQ(calls->back().code, 0);

  const std::vector<ValueDictionary> stored = storedFor(peer);
  ASSERT_EQ(stored.size(), 1u) << "hvx-pushd keeps the message for the peer's device";
  const std::optional<hvx::Data> sealed = Value(stored[0]).get<hvx::Data>("P");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openFor(peer, *sealed), (hvx::Data{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace delivery_test
