/*
 * Looks up functions and classes by library and name in the weak link registry and checks what is
 * found, what is absent and how tests can change that. QLWeakLinkSymbol and QLWeakLinkClass ask
 * the shared registry, which starts out with the Cryptone functions and is rebuilt after the
 * instances are reset. Tests that alter the shared registry rely on the fixture's teardown for
 * this; one test uses a registry of its own and leaves the shared one alone.
 */
#include "platform/weaklink/QLWeakLink.h"

#include <gtest/gtest.h>

#include "platform/crypto/CryptoneSymbols.h"
#include "platform/instances/Instances.h"

namespace {

class WeakLinkTest : public ::testing::Test {
 protected:
  void TearDown() override { hvx::Instances::resetForTesting(); }
};

// A component's class interface as a caller would declare it.
class ConnectionClass : public QLWeakLinkedClass {
 public:
  int componentIdOfLastConnection = 0;
  // Leaves a trace of the call, so a test can see that it reached the registered object.
  void connect(int componentId) { componentIdOfLastConnection = componentId; }
};
// Shares just the base class with ConnectionClass, so a dynamic cast from one to the other fails.
class OtherClass : public QLWeakLinkedClass {};

TEST_F(WeakLinkTest, EveryCryptoneFunctionIsBuiltIn) {
  // Without this an empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(CryptoneExportedSymbols().empty());
  for (const CryptoneSymbol& entry : CryptoneExportedSymbols()) {
    EXPECT_EQ(QLWeakLinkSymbol(entry.name, "Cryptone"), entry.function) << entry.name;
  }
  // Lookups answer a generic function pointer, which has to be cast back to the function's real
  // type before it is called.
  auto create = reinterpret_cast<CRNFullIdentityCreateFromDataFunction>(
      QLWeakLinkSymbol("CRNFullIdentityCreateFromData", "Cryptone"));
  EXPECT_EQ(create, &CRNFullIdentityCreateFromData) << "casts back to the documented type";
}

TEST_F(WeakLinkTest, UnknownNamesAreAbsent) {
  EXPECT_EQ(QLWeakLinkSymbol("CRNNoSuchFunction", "Cryptone"), nullptr);
  EXPECT_EQ(QLWeakLinkSymbol("CRNFullIdentityCreateFromData", "cryptone"), nullptr) << "names compare exactly";
  EXPECT_EQ(QLWeakLinkSymbol("VTLogRegisteredEvent", "Voltrix"), nullptr);
  EXPECT_EQ(QLWeakLinkClass("QMTServerConnection", "Signalyx"), nullptr);
  EXPECT_EQ(QLWeakLinkClass("CRNFullIdentityCreateFromData", "Cryptone"), nullptr) << "a function is no class";
}

TEST_F(WeakLinkTest, AnUnregisteredLibraryIsAbsentUntilTheInstancesAreReset) {
  hvx::WeakLinkRegistry::shared()->unregisterLibrary("Cryptone");
  EXPECT_EQ(QLWeakLinkSymbol("CRNFullIdentityCreateFromData", "Cryptone"), nullptr);
  // Drops the altered registry; the next lookup gets a new one with the built-in functions in
  // place.
  hvx::Instances::resetForTesting();
  EXPECT_EQ(QLWeakLinkSymbol("CRNFullIdentityCreateFromData", "Cryptone"),
            reinterpret_cast<hvx::WeakLinkedFunction>(&CRNFullIdentityCreateFromData));
}

TEST_F(WeakLinkTest, OneSymbolCanBeTakenAway) {
  // The registry takes the library first and the symbol second, the reverse of QLWeakLinkSymbol.
  hvx::WeakLinkRegistry::shared()->unregisterSymbol("Cryptone", "CRNFIPurgeFromKeychain");
  EXPECT_EQ(QLWeakLinkSymbol("CRNFIPurgeFromKeychain", "Cryptone"), nullptr);
  EXPECT_NE(QLWeakLinkSymbol("CRNFICopyProtClass", "Cryptone"), nullptr) << "the rest of the library stays";
}

TEST_F(WeakLinkTest, RegisteredClassesCastToTheirInterface) {
  auto registry = hvx::WeakLinkRegistry::shared();
  auto connection = std::make_shared<ConnectionClass>();
  registry->registerClass("Signalyx", "QMTServerConnection", connection);
  registry->registerClass("Signalyx", "QMTOther", std::make_shared<OtherClass>());

  auto found = std::dynamic_pointer_cast<ConnectionClass>(QLWeakLinkClass("QMTServerConnection", "Signalyx"));
  ASSERT_EQ(found, connection);
  // Called through the pointer found and read through the one registered, to show that both reach
  // one object.
  found->connect(39);
  EXPECT_EQ(connection->componentIdOfLastConnection, 39);
  EXPECT_EQ(std::dynamic_pointer_cast<ConnectionClass>(QLWeakLinkClass("QMTOther", "Signalyx")), nullptr)
      << "a class of another kind reads as absent";

  registry->unregisterClass("Signalyx", "QMTServerConnection");
  EXPECT_EQ(QLWeakLinkClass("QMTServerConnection", "Signalyx"), nullptr);
  EXPECT_NE(QLWeakLinkClass("QMTOther", "Signalyx"), nullptr);
}

// These two are registered for their addresses and never called.
void firstFunction() {}
void secondFunction() {}

TEST_F(WeakLinkTest, ARegistrationReplacesTheEarlierOneAndNullRegistersNothing) {
  // A local registry that isn't installed, so the shared one stays as it was.
  hvx::WeakLinkRegistry registry;
  registry.registerSymbol("Voltrix", "VTLogRegisteredEvent", &firstFunction);
  registry.registerSymbol("Voltrix", "VTLogRegisteredEvent", &secondFunction);
  EXPECT_EQ(registry.symbol("Voltrix", "VTLogRegisteredEvent"), &secondFunction);
  registry.registerSymbol("Voltrix", "VTShouldLogRegisteredEvent", nullptr);
  EXPECT_EQ(registry.symbol("Voltrix", "VTShouldLogRegisteredEvent"), nullptr);
  registry.registerClass("Voltrix", "VTClass", nullptr);
  EXPECT_EQ(registry.classNamed("Voltrix", "VTClass"), nullptr);
  EXPECT_EQ(hvx::WeakLinkRegistry().symbol("Cryptone", "CRNFICopyProtClass"), nullptr)
      << "a registry made by hand starts empty";
}

TEST_F(WeakLinkTest, ATestCanInstallARegistryOfItsOwn) {
  auto bare = std::make_shared<hvx::WeakLinkRegistry>();
  bare->registerSymbol("Voltrix", "VTLogRegisteredEvent", &firstFunction);
  // From here on lookups go to this registry, which lacks the built-in Cryptone functions, until
  // the teardown resets the instances.
  hvx::Instances::installForTesting(bare);
  EXPECT_EQ(QLWeakLinkSymbol("VTLogRegisteredEvent", "Voltrix"), &firstFunction);
  EXPECT_EQ(QLWeakLinkSymbol("CRNFICopyProtClass", "Cryptone"), nullptr);
}

}  // namespace
