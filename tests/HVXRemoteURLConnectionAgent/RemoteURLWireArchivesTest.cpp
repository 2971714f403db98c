// The archives of the URL agents' messages: each kind reads back in both forms, the one reader
// refuses whatever is not exactly an archive of the kind it expects, and a request's time-out is
// bounded.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "platform/messaging/QJCoding.h"
#include "platform/value/Value.h"

namespace {

// The encoder's result is dereferenced unchecked, so pass only a dictionary that it can write.
hvx::Data wireArchivesTestEncode(const hvx::ValueDictionary& archive) { return *QJEncodeDictionary(archive); }

}  // namespace

// The readers aren't told which form they are given, so they have to find it out from the archive
// itself.
TEST(RemoteURLWireArchives, EveryKindReadsBackInBothForms) {
  platform::RemoteURLRequest request;
  request.url = "https://example.com/a?b=c";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = {'{', '}'};
  request.timeoutSeconds = 12;
  platform::RemoteURLLoadError error;
  error.domain = "HVXRemoteURLConnectionErrorDomain";
  // The two codes differ (2 and 28), so a reader that mixed up code and curlCode would be caught.
  error.code = 2;
  error.curlCode = 28;
  error.description = "timed out";
  for (HVXRemoteURLArchiveForm form : {HVXRemoteURLArchiveForm::plain, HVXRemoteURLArchiveForm::keyedSecure}) {
    SCOPED_TRACE(form == HVXRemoteURLArchiveForm::plain ? "plain" : "keyed");
    std::string reason;
    std::optional<platform::RemoteURLRequest> readRequest =
        HVXUnarchiveRemoteURLRequest(HVXArchiveRemoteURLRequest(request, form), &reason);
    ASSERT_TRUE(readRequest) << reason;
    EXPECT_EQ(readRequest->url, request.url);
    EXPECT_EQ(readRequest->method, "POST");
    EXPECT_EQ(readRequest->headers, request.headers);
    EXPECT_EQ(readRequest->body, request.body);
    EXPECT_EQ(readRequest->timeoutSeconds, 12);
    // The two Vary fields come back as one, their values joined in order as "a, b", while ETag
    // keeps its own. The optional is compared with a plain value, so a refused archive counts as
    // unequal and nothing needs dereferencing.
    EXPECT_EQ(HVXUnarchiveRemoteURLHeaderFields(
                  HVXArchiveRemoteURLHeaderFields({{"Vary", "a"}, {"Vary", "b"}, {"ETag", "x"}}, form), &reason),
              (HVXRemoteURLHeaderFields{{"Vary", "a, b"}, {"ETag", "x"}}));
    EXPECT_EQ(HVXUnarchiveRemoteURL(HVXArchiveRemoteURL("http://192.0.2.1/", form), &reason), "http://192.0.2.1/");
    std::optional<platform::RemoteURLLoadError> readError = HVXUnarchiveRemoteURLError(HVXArchiveRemoteURLError(error, form), &reason);
    ASSERT_TRUE(readError) << reason;
    EXPECT_EQ(readError->domain, error.domain);
    EXPECT_EQ(readError->code, 2);
    EXPECT_EQ(readError->curlCode, 28);
    EXPECT_EQ(readError->description, "timed out");
  }
  // The loop above would still pass if both forms wrote the same bytes. These checks show that
  // they differ: only the keyed form has $archiver at its top level.
  EXPECT_TRUE(QJDecodeDictionary(HVXArchiveRemoteURL("http://x/", HVXRemoteURLArchiveForm::keyedSecure))
                  ->contains("$archiver"));
  EXPECT_FALSE(QJDecodeDictionary(HVXArchiveRemoteURL("http://x/", HVXRemoteURLArchiveForm::plain))
                   ->contains("$archiver"));
}

TEST(RemoteURLWireArchives, AnythingButAnArchiveOfTheExpectedKindIsRefused) {
  // The test above reads this same URL back, so the cases that use it are refused for what
  // surrounds it and not for the URL.
  const hvx::Value url("http://192.0.2.1/");
  struct RefusedArchiveCase {
    const char* name;
    hvx::Data data;
    std::function<bool(const hvx::Data&)> reads;  // true when the reader took it
  };
  // Each lambda fixes the expected kind and reduces the answer to taken or refused. They pass null
  // for the reason, so the readers must also work for a caller who wants none.
  auto readsURL = [](const hvx::Data& data) { return HVXUnarchiveRemoteURL(data, nullptr).has_value(); };
  auto readsHeaders = [](const hvx::Data& data) { return HVXUnarchiveRemoteURLHeaderFields(data, nullptr).has_value(); };
  auto readsError = [](const hvx::Data& data) { return HVXUnarchiveRemoteURLError(data, nullptr).has_value(); };
  auto readsRequest = [](const hvx::Data& data) { return HVXUnarchiveRemoteURLRequest(data, nullptr).has_value(); };
  const std::vector<RefusedArchiveCase> cases = {
      {"no bytes", {}, readsURL},
      {"not a property list", {'h', 'e', 'l', 'l', 'o'}, readsURL},
      {"another kind", HVXArchiveRemoteURL("http://192.0.2.1/", HVXRemoteURLArchiveForm::plain), readsHeaders},
      {"a URL archive read as a request", HVXArchiveRemoteURL("http://192.0.2.1/", HVXRemoteURLArchiveForm::keyedSecure),
       readsRequest},
      {"no class", wireArchivesTestEncode({{"root", url}}), readsURL},
      {"a key beyond the form's", wireArchivesTestEncode({{"$class", hvx::Value("URL")}, {"root", url}, {"$top", url}}),
       readsURL},
      {"another archiver",
       wireArchivesTestEncode({{"$archiver", hvx::Value("NSKeyedArchiver")}, {"$version", hvx::Value(1)},
                               {"$class", hvx::Value("URL")}, {"root", url}}),
       readsURL},
      {"another version",
       wireArchivesTestEncode({{"$archiver", hvx::Value("HVXKeyedArchiver")}, {"$version", hvx::Value(100000)},
                               {"$class", hvx::Value("URL")}, {"root", url}}),
       readsURL},
      {"an empty URL", wireArchivesTestEncode({{"$class", hvx::Value("URL")}, {"root", hvx::Value("")}}), readsURL},
      {"a URL that is a number", wireArchivesTestEncode({{"$class", hvx::Value("URL")}, {"root", hvx::Value(7)}}),
       readsURL},
      {"a header value with a line break",
       wireArchivesTestEncode({{"$class", hvx::Value("HeaderFields")},
                               {"root", hvx::Value(hvx::ValueDictionary{{"X-A", hvx::Value("b\r\nX-B: c")}})}}),
       readsHeaders},
      {"a header name with a space",
       wireArchivesTestEncode({{"$class", hvx::Value("HeaderFields")},
                               {"root", hvx::Value(hvx::ValueDictionary{{"X A", hvx::Value("b")}})}}),
       readsHeaders},
      {"an error without a code",
       wireArchivesTestEncode({{"$class", hvx::Value("Error")},
                               {"root", hvx::Value(hvx::ValueDictionary{{"domain", hvx::Value("d")}})}}),
       readsError},
      {"an error whose userInfo is a string",
       wireArchivesTestEncode(
           {{"$class", hvx::Value("Error")},
            {"root", hvx::Value(hvx::ValueDictionary{
                         {"domain", hvx::Value("d")}, {"code", hvx::Value(1)}, {"userInfo", hvx::Value("x")}})}}),
       readsError},
      {"a request without a URL",
       wireArchivesTestEncode({{"$class", hvx::Value("URLRequest")},
                               {"root", hvx::Value(hvx::ValueDictionary{{"HTTPMethod", hvx::Value("GET")}})}}),
       readsRequest},
      {"a request URL past 8192 bytes",
       wireArchivesTestEncode({{"$class", hvx::Value("URLRequest")},
                               {"root", hvx::Value(hvx::ValueDictionary{
                                            {"URL", hvx::Value("http://a/" + std::string(8192, 'x'))}})}}),
       readsRequest},
  };
  for (const RefusedArchiveCase& row : cases) {
    EXPECT_FALSE(row.reads(row.data)) << row.name;
  }
}

// The paired device's time-out of a load: above 0 and at most 600 s; any other (longer, not a
// number, not above 0) refuses the request.
TEST(RemoteURLWireArchives, ALoadsTimeOutIsTakenUpToTenMinutes) {
  // An empty taken means that the whole request is refused, not that the time-out is cut down to
  // the limit. The limit itself is still taken: 600 gives 600.0, while 600.5 is refused.
  const struct {
    hvx::Value given;
    std::optional<double> taken;
  } rows[] = {{hvx::Value(30.0), 30.0},
              {hvx::Value(int64_t{600}), 600.0},
              {hvx::Value(600.5), std::nullopt},
              {hvx::Value(int64_t{31536000}), std::nullopt},
              {hvx::Value(1e308), std::nullopt},
              {hvx::Value(std::numeric_limits<double>::infinity()), std::nullopt},
              {hvx::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
              {hvx::Value(0.0), std::nullopt},
              {hvx::Value(int64_t{-1}), std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given.description());
    // The decoder gets the dictionary as a value, without outer keys or encoded bytes, so infinity
    // and NaN reach it unchanged. The URL is a good one, which leaves the time-out as the only
    // ground for refusal.
    const hvx::Value archive(hvx::ValueDictionary{{"URL", hvx::Value("https://example.com/")}, {"TimeoutInterval", row.given}});
    std::string reason;
    const std::optional<platform::RemoteURLRequest> request = HVXDecodeRemoteURLRequestArchive(&archive, &reason);
    // Stops at the first row decided wrongly. Once this holds, a request that was read means that
    // taken has a value too, so the next line can dereference it.
    ASSERT_EQ(request.has_value(), row.taken.has_value()) << reason;
    if (request) EXPECT_EQ(request->timeoutSeconds, *row.taken);
  }
}
