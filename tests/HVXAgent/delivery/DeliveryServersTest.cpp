// The send path against a started hvx-directoryd and hvx-pushd, in one process on the test
// engine, with the fake devices of DeliveryServersFixture: the peer lookup, the encryption per
// device and the push delivery as the daemon has them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXPushDeliveryShared.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"

namespace delivery_test {
namespace {

constexpr const char* kPeer = "mailto:peer@example.com";
constexpr int64_t kCommand = 100;

class DeliveryServersTest : public DeliveryServersFixture {
 protected:
  DeliveryServersTest() : DeliveryServersFixture("hvx-delivery-servers") {}

  // The sender's registration certificate, its identity for lookups and encryption.
  Value identity() const { return Value(*record_->registrationCert()); }
};

// One lookup finds each fake device with the identity the test made; what the encryption
// controller seals for each device's token opens only with that device's identity; one chunk
// to the three lands once at each device with its own payload.
TEST_F(DeliveryServersTest, EachFakeDeviceIsFoundOnceAndOpensWhatWasSealedForIt) {
  const std::vector<FakeDevice> devices = addDevices(kPeer, 3);
  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  bool looked = false;
  bool found = false;
  ASSERT_TRUE(peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      {kPeer}, identity(), selfURI(), kMessaging, true, false,
      [&](const std::string&, const Value&, const std::string&, bool success, const std::optional<Value>&, bool) {
        looked = true;
        found = success;
      }));
  ASSERT_TRUE(until([&] { return looked; })) << "the lookup was not answered";
  ASSERT_TRUE(found);
  EXPECT_EQ(peerQueries(), 1u);
  const hvx::PeerSessionTokensByURI table =
      peers->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
          {kPeer}, selfURI(), kMessaging, Value(), false, false);
  ASSERT_EQ(table.count(kPeer), 1u);
  ASSERT_EQ(table.at(kPeer).pushTokens.size(), 3u);

  std::map<hvx::Data, hvx::Data> sealed;  // token -> what was sealed for it
  for (size_t i = 0; i < devices.size(); ++i) {
    const hvx::Data payload{static_cast<uint8_t>('a' + i), 1, 2, 3};
    ::HVXEncryptionController::sharedInstance()->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
        payload, selfURI(), identity(), kPeer, devices[i].token, kMessaging, 300,
        [&sealed](const std::optional<hvx::Data>& token, int64_t, bool success, const std::optional<hvx::Data>& result,
                  int64_t) {
          if (token && success && result) sealed[*token] = *result;
        });
  }
  ASSERT_TRUE(until([&] { return sealed.size() == devices.size(); })) << "an encryption failed";
  EXPECT_EQ(peerQueries(), 1u) << "the keys came with the lookup";
  EXPECT_FALSE(openFor(devices[1], sealed[devices[0].token])) << "sealed for one device only";

  std::shared_ptr<HVXPeerMessage> peer = HVXPeerMessage::initWithHighPriority(true);
  peer->setTopic(std::string(kMessaging));
  peer->setSourcePeerID(selfURI());
  peer->setAdditionalDictionary(ValueDictionary{{"c", kCommand}});
  std::shared_ptr<HVXPeerAggregateMessage> chunk =
      HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(*peer, std::string(kMessaging),
                                                                            *record_->registrationCert(), 4000);
  chunk->setIsFinalMessage(true);
  for (const FakeDevice& device : devices) {
    chunk->addAggregatableMessage(HVXPeerAggregatableMessage::
        initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
            device.token, hvx::Data{9}, kPeer, sealed[device.token], false, nullptr, nullptr));
  }
  int completions = 0;
  chunk->setCompletionBlock([&](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>&, int64_t,
                                const std::optional<ValueDictionary>&) { ++completions; });
  HVXPushDeliveryShared()->sendMessage(chunk);
  ASSERT_TRUE(until([&] { return completions > 0; }));
  settle();
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(sendFramesOfCommand(kCommand).size(), 1u);
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<ValueDictionary> stored = storedFor(devices[i]);
    ASSERT_EQ(stored.size(), 1u);
    std::optional<hvx::Data> opened = openFor(devices[i], Value(stored[0]).get<hvx::Data>("P").value_or(hvx::Data()));
    EXPECT_EQ(opened, (hvx::Data{static_cast<uint8_t>('a' + i), 1, 2, 3}));
  }
}

}  // namespace
}  // namespace delivery_test
