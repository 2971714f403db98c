/*
 * Feeds hand-built dictionaries to the query decoder and checks which request kind it picks, how
 * fields of the wrong type are treated and which numbers pass as a status. A body is built afresh
 * for each case, so nothing set for one case reaches the next. The last test turns a body into log
 * text and checks that handles are cut while the transaction ID stays readable.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/query/QueryLogRedaction.h"
#include "HVXAgent/core/query/QueryRequest.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::core::QueryRequest;
using Kind = HVXDaemonQueryRequestKind;

TEST(QueryRequestTest, KindIsTheFirstTrueKeyInFixedOrder) {
  struct Case {
    std::vector<std::pair<const char*, Value>> keys;
    std::optional<Kind> expected;
  };
  // The two-key rows pin the order: service-cache-request wins over id-status-query, and both
  // id-status-query and cached-id-status-query win over set-id-status. A key counts only when it
  // holds boolean true: false falls through to the next key, while the integer 1 and the string
  // "YES" give no request at all.
  const Case cases[] = {
      {{{"set-id-status", Value(true)}}, Kind::setIDStatus},
      {{{"id-status-query", Value(true)}, {"set-id-status", Value(true)}}, Kind::idStatus},
      {{{"set-id-status", Value(true)}, {"cached-id-status-query", Value(true)}}, Kind::cachedIDStatus},
      {{{"id-status-query", Value(true)}, {"service-cache-request", Value(true)}}, Kind::serviceCache},
      {{{"service-cache-request", Value(false)}, {"set-id-status", Value(true)}}, Kind::setIDStatus},
      {{{"service-cache-request", Value(int64_t{1})}}, std::nullopt},
      {{{"id-status-query", Value("YES")}}, std::nullopt},
      {{{"transactionID", Value("t")}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ValueDictionary body;
    for (const auto& [key, value] : cases[i].keys) body.set(key, value);
    std::optional<QueryRequest> request = QueryRequest::decode(body);
    // A mismatch ends the test here, so the expected kind holds a value whenever the request does.
    ASSERT_EQ(request.has_value(), cases[i].expected.has_value());
    if (request) {
      EXPECT_EQ(request->kind, *cases[i].expected);
    }
  }
}

TEST(QueryRequestTest, ValuesOfTheWrongKindReadAsAbsent) {
  ValueDictionary body;
  body.set("id-status-query", Value(true));
  body.set("transactionID", Value(int64_t{12}));
  body.set("service", Value(ValueDictionary{}));
  // The two strings must survive in their order, while the integer and the null are dropped and
  // counted, giving 2 ignored.
  body.set("destinations", Value(Value::Array{Value("tel:+1"), Value(int64_t{2}), Value(nullptr), Value("mailto:a@b")}));
  body.set("is-lumadeck", Value("true"));
  body.set("destination", Value(Value::Array{}));
  // A double is not accepted as a status even when its value is whole.
  body.set("status", Value(3.0));
  std::optional<QueryRequest> request = QueryRequest::decode(body);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->transactionID);
  EXPECT_FALSE(request->service);
  EXPECT_EQ(request->destinations, (std::vector<std::string>{"tel:+1", "mailto:a@b"}));
  EXPECT_EQ(request->ignoredDestinations, 2u);
  EXPECT_FALSE(request->isLumadeck);
  EXPECT_FALSE(request->destination);
  EXPECT_FALSE(request->status);
}

TEST(QueryRequestTest, StatusTakesAnyInt64AndNothingBeyond) {
  const std::pair<Value, std::optional<int64_t>> cases[] = {
      {Value(int64_t{-1}), -1},
      {Value(int64_t{0}), 0},
      {Value(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max()},
      {Value(std::numeric_limits<uint64_t>::max()), std::nullopt},
      {Value(true), std::nullopt},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status.description());
    ValueDictionary body;
    // A true kind key is needed for decoding to yield a request, which the dereference below
    // relies on.
    body.set("set-id-status", Value(true));
    body.set("status", status);
    EXPECT_EQ(QueryRequest::decode(body)->status, expected);
  }
}

TEST(QueryRequestTest, LogDescriptionTruncatesHandlesEvenAsKeys) {
  // The handle sits two levels down as a dictionary key, under the service name, so redacting
  // string values alone would still print it.
  ValueDictionary statuses;
  statuses.set("mailto:someone.private@example.com", Value(int64_t{1}));
  ValueDictionary destinations;
  destinations.set("com.example.chat", Value(statuses));
  ValueDictionary body;
  body.set("destinations", Value(destinations));
  body.set("destination", Value("tel:+15551234567"));
  body.set("transactionID", Value("tx-visible"));
  const std::string text = hvx::core::redactedQueryDescription(Value(body));
  EXPECT_EQ(text.find("someone.private"), std::string::npos) << text;
  EXPECT_EQ(text.find("15551234567"), std::string::npos) << text;
  EXPECT_NE(text.find("tx-visible"), std::string::npos) << text;
}

}  // namespace
