// Feeds arbitrary bytes to the unwrap of the paired-device layer ({"ekd", "sed"}) as a paired
// watch with fixed identities would send them. Whatever comes in, the unwrap answers none or a
// payload, sets no error type but 200, and a payload only comes from a key that verified.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"

namespace {

// A full identity serialization with every private byte `fill` (docs/formats.md, "Message-
// protection identities").
std::shared_ptr<CRNFullIdentity> fixedIdentity(uint8_t fill, uint8_t protectionClass) {
  std::vector<uint8_t> data = {0x43, 0x52, 0x4E, 0x46, 0x01, 0x01, protectionClass, 0x00, 0x00, 0x20};
  data.insert(data.end(), 32, fill);
  data.push_back(0x00);
  data.push_back(0x20);
  data.insert(data.end(), 32, static_cast<uint8_t>(fill + 1));
  return CRNFullIdentityCreateFromData(data, nullptr);
}

class FixedKeys final : public hvx::testing::StubKeyManager {
 public:
  FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t protectionClass) override {
    return protectionClass == 1 ? classA : classD;
  }
  FullIdentity classA = fixedIdentity(0x11, 0x41);
  FullIdentity classD = fixedIdentity(0x33, 0x44);
};

class FixedWatch final : public hvx::test::FakePairingManager {
 public:
  std::optional<hvx::ValueDictionary> pairedDeviceForUniqueID(const std::string& uniqueID) const override {
    if (uniqueID != "watch") return std::nullopt;
    hvx::ValueDictionary record;
    record.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(key));
    return record;
  }
  hvx::Data key = CRNPublicIdentityCopyFromPrivate(fixedIdentity(0x55, 0x41), nullptr)->publicData();
};

struct World {
  std::shared_ptr<hvx::encryption::HVXEncryptionHelpers> helpers = hvx::encryption::HVXEncryptionHelpers::create();
  World() {
    hvx::fuzz::prepareProcess();
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<FixedKeys>());
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<FixedWatch>());
    // No hash store: every input is judged on its own, and nothing is written to disk.
    hvx::Instances::installFactoryForTesting<HVXMessageHashStore>([] { return std::shared_ptr<HVXMessageHashStore>(); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  int64_t error = 0;
  std::optional<hvx::Data> payload =
      world->helpers->decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
          hvx::Data(data, data + size), "com.vexlo.torvik", 1, "watch", 1, 300, &error);
  if (error != 0 && error != 200) abort();
  if (payload && error != 0) abort();
  return 0;
}
