/*
 * Pins down how ClientEntitlements judges a client's entitlement dictionary, calling its static
 * functions directly on values built in memory, with no connection or registry involved. The first
 * test runs a table through evaluate and compares both the verdict and the note that explains it.
 * The second asks the looser questions: whether some held entitlement lets a client listen for a
 * service, and whether a single value grants anything at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/core/clients/ClientEntitlements.h"
#include "platform/foundation/HVXEntitlements.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::core::ClientEntitlements;

constexpr const char* kTorvik = "com.vexlo.torvik";

Value list(std::initializer_list<const char*> items) {
  Value::Array out;
  for (const char* item : items) out.emplace_back(item);
  return Value(std::move(out));
}

TEST(ClientEntitlementsTest, EntitlementTestFollowsTheValueKindAndTheNamedService) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    // With no service named, a boolean true can still grant, but a list cannot, because there is
    // nothing to look up in it.
    std::optional<std::string> service;
    std::string_view entitlement;
    bool entitled;
    // Compared exactly, so an empty note means evaluate must give no explanation, as for a plain
    // false.
    std::string_view note;
  };
  const std::string messaging(kHVXMessagingEntitlement);
  const std::string registration(kHVXRegistrationEntitlement);
  // The rows are best read in pairs: true grants messaging but not registration, while a list
  // naming the service grants both.
  const Case cases[] = {
      {"no entitlements at all", {}, kTorvik, kHVXMessagingEntitlement, false, ClientEntitlements::kNoEntitlementsNote},
      {"list holding the service", {{messaging, list({kTorvik})}}, kTorvik, kHVXMessagingEntitlement, true, {}},
      {"list without the service", {{messaging, list({"com.vexlo.qvt"})}}, kTorvik, kHVXMessagingEntitlement, false,
       ClientEntitlements::kServiceNotFoundNote},
      {"wildcard true for a service", {{messaging, Value(true)}}, kTorvik, kHVXMessagingEntitlement, true,
       ClientEntitlements::kWildcardNote},
      {"true without a service", {{messaging, Value(true)}}, std::nullopt, kHVXMessagingEntitlement, true, {}},
      {"false fails quietly", {{messaging, Value(false)}}, kTorvik, kHVXMessagingEntitlement, false, {}},
      {"list without a named service", {{messaging, list({kTorvik})}}, std::nullopt, kHVXMessagingEntitlement, false,
       ClientEntitlements::kUnknownTypeNote},
      {"registration true grants nothing", {{registration, Value(true)}}, kTorvik, kHVXRegistrationEntitlement, false,
       ClientEntitlements::kUnknownTypeNote},
      {"registration list grants its services", {{registration, list({kTorvik})}}, kTorvik,
       kHVXRegistrationEntitlement, true, {}},
      {"entitlement not held", {{messaging, Value(true)}}, kTorvik, kHVXSessionEntitlement, false,
       ClientEntitlements::kUnknownTypeNote},
      {"a value of another kind", {{messaging, Value("yes")}}, kTorvik, kHVXMessagingEntitlement, false,
       ClientEntitlements::kUnknownTypeNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientEntitlements::Verdict verdict = ClientEntitlements::evaluate(c.entitlements, c.service, c.entitlement);
    EXPECT_EQ(verdict.entitled, c.entitled);
    EXPECT_EQ(verdict.note, c.note);
  }
}

TEST(ClientEntitlementsTest, ListenableServicesAndGrantingValues) {
  // A true under an unrelated key is enough here, unlike in evaluate, which looks at the one
  // entitlement it is asked about.
  const ValueDictionary onlyAnUnrelatedBoolean{{std::string(kHVXPreferInfraWiFiEntitlement), Value(true)}};
  // Neither entry covers kTorvik: the list names another service and false adds nothing.
  const ValueDictionary lists{{std::string(kHVXSessionEntitlement), list({"com.vexlo.private.kq"})},
                              {std::string(kHVXMessagingEntitlement), Value(false)}};
  EXPECT_TRUE(ClientEntitlements::anyEntitlementAllowsService(onlyAnUnrelatedBoolean, kTorvik));
  EXPECT_TRUE(ClientEntitlements::anyEntitlementAllowsService(lists, "com.vexlo.private.kq"));
  EXPECT_FALSE(ClientEntitlements::anyEntitlementAllowsService(lists, kTorvik));
  EXPECT_FALSE(ClientEntitlements::anyEntitlementAllowsService({}, kTorvik));

  const Value granting[] = {Value(true), list({kTorvik})};
  // The string "true" is not a boolean and an empty list names no service, so neither counts as a
  // grant.
  const Value notGranting[] = {Value(false), Value(Value::Array()), Value("true")};
  for (const Value& value : granting) EXPECT_TRUE(ClientEntitlements::grantsAnything(&value)) << value.description();
  for (const Value& value : notGranting) EXPECT_FALSE(ClientEntitlements::grantsAnything(&value)) << value.description();
  EXPECT_FALSE(ClientEntitlements::grantsAnything(nullptr));
}

}  // namespace
