// The remote URL loads' rules: every form of an address of this device or a local network is
// refused (names, numeric forms, IPv4 in IPv6) and public ones pass; only http and https are
// loaded; on a real libcurl transfer the loopback responder is refused without the setting and
// answers with it.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <netdb.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/urlconnection/RemoteURLAddressRules.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::RemoteURLAddressRules;

// The refusals of every address `host` resolves to (none when it resolves to nothing).
std::vector<std::string> addressRulesRefusals(const RemoteURLAddressRules& rules, const std::string& host) {
  // Zeroed hints leave the address family open, so IPv4 and IPv6 results both come back. Naming
  // the stream socket type keeps an address from being listed once per socket type, which the
  // tests expecting exactly one refusal rely on.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> refusals;
  // An unresolved host gives an empty list, which differs from a list holding an empty string: the
  // latter means an address that is allowed.
  if (getaddrinfo(host.c_str(), "80", &hints, &found) != 0) return refusals;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    refusals.push_back(rules.refusal(entry->ai_addr, entry->ai_addrlen));
  }
  freeaddrinfo(found);
  return refusals;
}

// Discards the body. libcurl takes any result other than the number of bytes offered as a write
// error and would abort the transfer.
size_t addressRulesWrite(char*, size_t size, size_t count, void*) { return size * count; }

// A plain easy transfer (a POST, which the responder answers) of `url` under `rules`; its result
// code and HTTP status.
std::pair<CURLcode, long> addressRulesLoad(const RemoteURLAddressRules& rules, const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &addressRulesWrite);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "x");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  rules.applyTo(easy);
  const CURLcode code = curl_easy_perform(easy);
  // Stays 0 when no HTTP response arrived, as after a refused connection.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return {code, status};
}

}  // namespace

TEST(RemoteURLAddressRulesTest, AddressesOfThisDeviceAndLocalNetworksAreRefusedInEveryForm) {
  const RemoteURLAddressRules rules;
  for (const char* host : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::", "10.0.0.1", "172.16.0.1",
                           "172.31.255.255", "192.168.1.1", "169.254.1.1", "100.64.0.1", "fe80::1", "fc00::1",
                           "fd12:3456::1", "2130706433", "0x7f000001", "0177.0.0.1", "localhost", "224.0.0.1",
                           "255.255.255.255", "::ffff:10.0.0.1", "64:ff9b::a00:1", "ff02::1"}) {
    SCOPED_TRACE(host);
    const std::vector<std::string> refusals = addressRulesRefusals(rules, host);
    // Without this the loop below would pass on a host that resolves to nothing.
    ASSERT_FALSE(refusals.empty()) << "does not resolve";
    for (const std::string& refusal : refusals) EXPECT_FALSE(refusal.empty());
  }
  for (const char* host : {"93.184.216.34", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:2800:220:1::1",
                           "::ffff:8.8.8.8"}) {
    SCOPED_TRACE(host);
    const std::vector<std::string> refusals = addressRulesRefusals(rules, host);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "");
  }
  // The setting allows the named addresses only.
  const RemoteURLAddressRules allowing({"127.0.0.1"});
  EXPECT_EQ(addressRulesRefusals(allowing, "127.0.0.1"), std::vector<std::string>{""});
  EXPECT_NE(addressRulesRefusals(allowing, "127.0.0.2")[0], "");
}

TEST(RemoteURLAddressRulesTest, OnlyHttpAndHttpsAreLoaded) {
  struct SchemeCase {
    const char* url;
    bool allowed;
  };
  // The scheme is compared without regard to case, and a URL without a scheme is refused instead
  // of being taken as http.
  for (const SchemeCase& scheme : {SchemeCase{"http://example.com/", true}, SchemeCase{"HTTPS://example.com/", true},
                                   SchemeCase{"file:///etc/passwd", false}, SchemeCase{"ftp://example.com/", false},
                                   SchemeCase{"data:text/plain,hi", false}, SchemeCase{"gopher://example.com/", false},
                                   SchemeCase{"example.com", false}}) {
    EXPECT_EQ(RemoteURLAddressRules::schemeAllowed(scheme.url), scheme.allowed) << scheme.url;
  }
  // libcurl itself refuses the others, whatever a caller checked before.
  EXPECT_EQ(addressRulesLoad(RemoteURLAddressRules(), "file:///etc/hostname").first, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(RemoteURLAddressRulesTest, TheLoopbackResponderIsRefusedWithoutTheSettingAndAnswersWithIt) {
  hvx::test::LoopbackResponder responder;
  ASSERT_TRUE(responder.started());
  responder.answer("page", {.status = 203, .body = "hello"});
  // A refused address surfaces from libcurl as a failed connection, the same code as a closed
  // port. The empty request list below, together with the successful load after it, tells the two
  // apart.
  EXPECT_EQ(addressRulesLoad(RemoteURLAddressRules(), responder.url("page")).first, CURLE_COULDNT_CONNECT);
  const std::string byName = "http://localhost:" + std::to_string(responder.port()) + "/page";
  // The URL holds a name here, so the refusal has to come from the address it resolves to.
  EXPECT_EQ(addressRulesLoad(RemoteURLAddressRules(), byName).first, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(responder.requests().empty());
  const auto [code, status] = addressRulesLoad(RemoteURLAddressRules({"127.0.0.1"}), responder.url("page"));
  EXPECT_EQ(code, CURLE_OK);
  EXPECT_EQ(status, 203);
  EXPECT_EQ(responder.requests().size(), 1u);
}

TEST(RemoteURLAddressRulesTest, TheRootSettingNamesTheAllowedAddresses) {
  hvx::test::TemporaryRoot root("hvx-remote-url");
  ASSERT_TRUE(root.ready());
  std::filesystem::create_directories(root.path() / "conf");
  std::string reason;
  // The file does not exist yet. That leaves the strict rules in force and is not reported as a
  // problem: reason stays empty.
  EXPECT_NE(addressRulesRefusals(RemoteURLAddressRules::fromConfiguration(&reason), "::1")[0], "");
  EXPECT_EQ(reason, "");
  std::ofstream(root.path() / "conf" / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array>"
         "<string>::1</string><string>localhost</string></array></dict></plist>";
  const RemoteURLAddressRules rules = RemoteURLAddressRules::fromConfiguration(&reason);
  EXPECT_EQ(addressRulesRefusals(rules, "::1"), std::vector<std::string>{""});
  EXPECT_NE(addressRulesRefusals(rules, "127.0.0.1")[0], "");
  // An unusable entry is reported through reason, while the valid ::1 beside it still takes
  // effect.
  EXPECT_NE(reason.find("localhost"), std::string::npos) << "a name is not an address";
}
