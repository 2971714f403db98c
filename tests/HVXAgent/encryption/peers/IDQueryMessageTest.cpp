// The ID query message: what it adds to the request and what it reads of the answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/instances/Instances.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// One message is used throughout, so the fields set along the way add up: each check sees the
// earlier setters' effect as well.
TEST(IDQueryMessageTest, WhatTheRequestCarries) {
  HVXIDQueryMessage message;
  EXPECT_EQ(message.bagKey(), std::optional<std::string>("id-query"));
  EXPECT_EQ(message.timeout(), 20);
  EXPECT_FALSE(message.wantsHTTPGet());
  EXPECT_FALSE(message.wantsManagedRetries());
  EXPECT_TRUE(message.wantsBodySignature());
  EXPECT_TRUE(message.requiredKeys().empty());
  EXPECT_EQ(message.dataUsageBundleIdentifier(), std::optional<std::string>("com.vexlo.MobileQalmo"));

  // With no weight set the result is an empty set of parameters, not nullopt. The headers and the
  // body below follow the same rule.
  EXPECT_EQ(message.additionalQueryStringParameters(), std::optional<HVXQueryStringParameters>(HVXQueryStringParameters{}));
  message.setWeight(std::string(HVXIDQueryMessageWeightLight));
  EXPECT_EQ(message.additionalQueryStringParameters(),
            std::optional<HVXQueryStringParameters>(HVXQueryStringParameters{{"weight", "light"}}));

  EXPECT_EQ(message.additionalMessageHeaders(), std::optional<HVXHTTPHeaders>(HVXHTTPHeaders{}));
  // The sub-service header depends on its own field alone: it appears here although no service has
  // been set yet.
  message.setSubService(std::string("com.vexlo.sub"));
  EXPECT_EQ(message.additionalMessageHeaders(),
            std::optional<HVXHTTPHeaders>(HVXHTTPHeaders{{"x-id-sub-service", "com.vexlo.sub"}}));
  // Setting the service adds a second header beside the first and leaves the sub-service header as
  // it was.
  message.setService(std::string("com.vexlo.torvik"));
  EXPECT_EQ(message.additionalMessageHeaders(),
            std::optional<HVXHTTPHeaders>(
                HVXHTTPHeaders{{"x-id-service", "com.vexlo.torvik"}, {"x-id-sub-service", "com.vexlo.sub"}}));

  EXPECT_EQ(message.messageBody(), std::optional<ValueDictionary>(ValueDictionary{}));
  // The body carries the URIs as an array in the order given; the weight, service and sub-service
  // set above do not show up in it.
  message.setURIs(std::vector<std::string>{"mailto:a@example.com", "tel:+15550109999"});
  EXPECT_EQ(message.messageBody(),
            std::optional<ValueDictionary>(ValueDictionary{
                {"uris", Value(Value::Array{Value("mailto:a@example.com"), Value("tel:+15550109999")})}}));
}

// Each row pairs the two fields a query needs with the labels expected in the report. An empty URI
// list counts as missing just like an absent one, and when both are missing "self URI" comes
// before "uris".
TEST(IDQueryMessageTest, RequiredKeys) {
  struct Row {
    const char* name;
    std::optional<std::string> selfURI;
    std::optional<std::vector<std::string>> uris;
    std::vector<std::string> missing;
  };
  const std::vector<Row> rows = {
      {"complete", "mailto:me@example.com", std::vector<std::string>{"mailto:a@example.com"}, {}},
      {"empty uris", "mailto:me@example.com", std::vector<std::string>{}, {"uris"}},
      {"no uris", "mailto:me@example.com", std::nullopt, {"uris"}},
      {"no self URI", std::nullopt, std::vector<std::string>{"mailto:a@example.com"}, {"self URI"}},
      {"neither", std::nullopt, std::nullopt, {"self URI", "uris"}},
  };
  for (const Row& row : rows) {
    HVXIDQueryMessage message;
    message.setSelfURI(row.selfURI);
    message.setURIs(row.uris);
    // Fresh for each row, so that it ends up with this row's missing keys alone.
    std::vector<std::string> missing;
    EXPECT_EQ(message.hasRequiredKeys(&missing), row.missing.empty()) << row.name;
    EXPECT_EQ(missing, row.missing) << row.name;
    // The list is optional: with a null pointer the verdict is the same, there is just nowhere to
    // put the labels.
    EXPECT_EQ(message.hasRequiredKeys(nullptr), row.missing.empty()) << row.name;
  }
}

// Three answers go to the same message in turn, to show that a result is replaced only by another
// answer that has results.
TEST(IDQueryMessageTest, TheAnswerAndCopies) {
  HVXIDQueryMessage message;
  message.handleResponseDictionary(ValueDictionary{{"status", Value(int64_t{0})}});
  EXPECT_FALSE(message.responseIdentities()) << "no results: nothing kept";
  // The value is kept whole, nested dictionaries included; even a URI with an empty identities
  // list comes back unchanged.
  const Value results(ValueDictionary{{"mailto:a@example.com", Value(ValueDictionary{{"identities", Value(Value::Array{})}})}});
  message.handleResponseDictionary(ValueDictionary{{"results", results}});
  EXPECT_EQ(message.responseIdentities(), std::optional<Value>(results));
  message.handleResponseDictionary(ValueDictionary{});
  EXPECT_EQ(message.responseIdentities(), std::optional<Value>(results)) << "an answer without results keeps the last";

  message.setURIs(std::vector<std::string>{"mailto:a@example.com"});
  message.setWeight(std::string(HVXIDQueryMessageWeightHeavy));
  // Differs from the default of 20, so a copy that merely started from defaults would be noticed.
  message.setTimeout(60);
  message.setImportanceLevel(1);
  // The cast gives null if copy() returned an object of some other type, hence the assertion
  // before the first use.
  std::shared_ptr<HVXIDQueryMessage> copy = std::dynamic_pointer_cast<HVXIDQueryMessage>(message.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uris(), message.uris());
  EXPECT_EQ(copy->weight(), std::optional<std::string>("heavy"));
  EXPECT_EQ(copy->responseIdentities(), std::optional<Value>(results));
  EXPECT_EQ(copy->timeout(), 60);
  EXPECT_EQ(copy->importanceLevel(), 1);
}

// Writes the flag into the device facts file, reloads the shared store and expects the opposite
// value from a new message: forced false allows dual delivery, forced true forbids it.
TEST(IDQueryMessageTest, NoDualDeliveryWhenQueriesMustUseTheCellularLink) {
  hvx::test::TemporaryRoot root{"hvx-id-query-message"};
  ASSERT_TRUE(root.ready());
  const std::filesystem::path file = platform::DeviceFactsStore::defaultPath();
  // The parent directories may not exist yet in a new temporary root; existing ones are no error.
  std::filesystem::create_directories(file.parent_path());
  // Both rounds write the same file, so the second also shows that a reload replaces the facts
  // read in the first.
  for (bool forced : {false, true}) {
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(ValueDictionary{
                                                               {"wantsForcedCelluarQueries", Value(forced)}}))
                                    .bytes);
    // Checked first, because a file that did not load could pass for one that says false.
    ASSERT_TRUE(platform::DeviceFactsStore::shared()->reload().loaded);
    EXPECT_EQ(HVXIDQueryMessage().allowDualDelivery(), !forced);
  }
  hvx::Instances::resetForTesting();
}

}  // namespace
