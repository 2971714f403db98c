/*
 * Checks which entitlement a peer needs for each kind of query request, using a policy file in a
 * temporary directory. A test writes the policy with grant() and then asks the admission object
 * directly through serves(), so no connection is made. The shared entitlement policy is
 * process-wide: set-up installs one that points at the temporary file, and tear-down removes it
 * again. That one policy object stays in place while the file is rewritten under it, so the tests
 * also rely on it noticing each change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/query/HVXDaemonQueryAdmission.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/foundation/HVXEntitlements.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using Kind = HVXDaemonQueryRequestKind;

// Used both as the policy's key and as the token's executable path; a grant applies to serves()
// because the two are equal.
constexpr const char* kClient = "/usr/libexec/query-client";

class QueryAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The file does not exist yet at this point; grant() writes it later at the same path.
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policyFile(), "/nonexistent/halvixd", ::geteuid()));
  }
  void TearDown() override { platform::EntitlementPolicy::setSharedForTesting(nullptr); }

  std::filesystem::path policyFile() const { return root_.path() / "conf" / "entitlements.plist"; }

  // The policy nests executable, then uid ("*" here), then entitlement. Each call replaces the
  // whole file, so nothing granted earlier in a test carries over.
  void grant(ValueDictionary entitlements) {
    ValueDictionary perUid;
    perUid.set("*", Value(std::move(entitlements)));
    ValueDictionary policy;
    policy.set(kClient, Value(std::move(perUid)));
    ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile(), policy));
    ::chmod(policyFile().c_str(), 0644);
  }

  // Builds the peer's token by hand. The endpoint is passed along only as the interface that asks;
  // it never listens here.
  bool serves(Kind kind) {
    platform::AuditToken token;
    token.pid = 4242;
    token.uid = ::getuid();
    token.executablePath = kClient;
    return admission_.daemonQueryInterfaceShouldServeRequestFromPeer(endpoint_, kind, token);
  }

  hvx::test::TemporaryRoot root_;
  hvx::core::HVXDaemonMIGQueryInterface endpoint_;
  hvx::core::HVXDaemonQueryAdmission admission_;
};

TEST_F(QueryAdmissionTest, EachRequestNeedsOneOfItsEntitlementsAsTrue) {
  struct Case {
    const char* name;
    std::string_view entitlement;
    Value value;
    bool reads;   // the cache and both status requests
    bool writes;  // set-id-status
  };
  // Each row grants a single entitlement. Reading and updating are separate rights, and the value
  // must be the boolean true: a list of services or the integer 1 grants nothing.
  const Case cases[] = {
      {"cache", kHVXIDQueryCacheEntitlement, Value(true), true, false},
      {"messaging", kHVXMessagingEntitlement, Value(true), true, false},
      {"registration", kHVXRegistrationEntitlement, Value(true), true, false},
      {"cache update", kHVXIDQueryCacheUpdateEntitlement, Value(true), false, true},
      {"cache false", kHVXIDQueryCacheEntitlement, Value(false), false, false},
      {"messaging as a service list", kHVXMessagingEntitlement, Value(Value::Array{Value("com.example.chat")}), false,
       false},
      {"update as an integer", kHVXIDQueryCacheUpdateEntitlement, Value(int64_t{1}), false, false},
      {"an unrelated entitlement", kHVXPreferInfraWiFiEntitlement, Value(true), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueDictionary entitlements;
    entitlements.set(std::string(c.entitlement), c.value);
    grant(std::move(entitlements));
    EXPECT_EQ(serves(Kind::serviceCache), c.reads);
    EXPECT_EQ(serves(Kind::cachedIDStatus), c.reads);
    EXPECT_EQ(serves(Kind::idStatus), c.reads);
    EXPECT_EQ(serves(Kind::setIDStatus), c.writes);
  }
}

TEST_F(QueryAdmissionTest, NoPolicyEntryAndARefusedPolicyServeNothing) {
  ValueDictionary entitlements;
  entitlements.set(std::string(kHVXIDQueryCacheEntitlement), Value(true));
  entitlements.set(std::string(kHVXIDQueryCacheUpdateEntitlement), Value(true));
  grant(entitlements);
  // Proves that the grant works first, so the refusals below can come only from the changed file
  // mode.
  ASSERT_TRUE(serves(Kind::idStatus));
  ::chmod(policyFile().c_str(), 0666);  // writable by others: refused
  for (Kind kind : {Kind::serviceCache, Kind::cachedIDStatus, Kind::idStatus, Kind::setIDStatus}) {
    EXPECT_FALSE(serves(kind));
  }
  // With the mode acceptable again, the refusal now comes from the missing entry for the client.
  ValueDictionary empty;
  ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile(), empty));
  ::chmod(policyFile().c_str(), 0644);
  EXPECT_FALSE(serves(Kind::serviceCache));
}

}  // namespace
