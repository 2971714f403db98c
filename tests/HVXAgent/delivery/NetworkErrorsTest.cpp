// How the send path reads a failed request's error (retry, offline, network), with and without
// the push service library; and the one shared push delivery with its concurrency preference.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/delivery/api/HVXNetworkErrors.h"
#include "HVXAgent/delivery/api/HVXPushDeliveryShared.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/push/VPSError.h"
#include "platform/push/VexloPushServiceSymbols.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// One row of the table: an error and the three answers expected for it. `retry` is what
// HVXShouldRetryAfterError returns, `offline` what it leaves in its out-flag, and `network` the
// separate answer of HVXIsNetworkError. The three don't imply each other: -1009 in the URL domain
// is retried and offline yet not a network error, while -1001 is retried and a network error but
// not offline.
struct ErrorCase {
  std::string domain;
  int64_t code;
  bool retry;
  bool network;
  bool offline;
};

class NetworkErrorsTest : public ::testing::Test {
 protected:
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Asks the retry question twice, with and without the out-flag, because callers may pass null
  // and must get the same answer. The flag has to start false here: the function may raise it but
  // doesn't lower it, so a true afterwards comes from this call.
  static void check(const ErrorCase& c) {
    const HVXError error(c.domain, c.code);
    bool offline = false;
    EXPECT_EQ(HVXShouldRetryAfterError(error, &offline), c.retry) << c.domain << " " << c.code;
    EXPECT_EQ(offline, c.offline) << c.domain << " " << c.code;
    EXPECT_EQ(HVXShouldRetryAfterError(error, nullptr), c.retry) << "without the out-flag";
    EXPECT_EQ(HVXIsNetworkError(error), c.network) << c.domain << " " << c.code;
  }

  platform::TestEngine engine_;
};

TEST_F(NetworkErrorsTest, ClassificationByDomainAndCode) {
  const std::string url(kHVXURLLoadingErrorDomain);
  const std::string stack(kHVXHTTPStackErrorDomain);
  const std::string posix(kHVXPOSIXErrorDomain);
  const std::string messaging(QLRemoteURLConnectionErrorDomain);
  const std::string identity(HVXRemoteURLConnectionErrorDomain);
  // The same code means different things by domain, so both must be looked at: 1 is retried in the
  // URL and identity domains but not in the messaging one, and -1 the other way round for the last
  // two. The POSIX rows use the errno macros so that they follow the platform the test is built
  // for.
  const ErrorCase cases[] = {
      {url, -1009, true, false, true},  // not connected: retried, offline, not a network error
      {url, -1003, true, false, false},
      {url, -1001, true, true, false},
      {url, 1, true, false, false},
      {url, 2, true, true, false},
      {url, -1005, true, false, false},
      {url, -1019, true, false, false},
      {url, -2000, true, true, false},
      {url, -1010, false, false, false},
      {url, 0, false, false, false},
      {stack, -1009, true, false, true},
      {stack, -1200, true, true, false},
      {stack, 404, false, false, false},
      {posix, ENETDOWN, true, false, false},
      {posix, ENETUNREACH, true, false, false},
      {posix, ECONNRESET, true, true, false},
      {posix, EHOSTUNREACH, true, true, false},
      {posix, ETIMEDOUT, true, true, false},
      {posix, ENOENT, false, false, false},
      {posix, 54, false, false, false},  // the other host's number for ECONNRESET is not ours
      {messaging, -1, true, false, false},
      {messaging, 1, false, false, false},
      {identity, 1, true, false, false},
      {identity, 2, true, false, false},
      {identity, -1, false, false, false},
      {std::string(HVXSendErrorDomain), -1009, false, false, true},  // the flag whatever the domain
      {"com.example.other", 4, false, false, false},
  };
  for (const ErrorCase& c : cases) check(c);
}

// The flag goes in already true with an error that is neither retried nor offline. A caller can
// thus pass one flag through several errors and still know at the end whether one of them was
// offline.
TEST_F(NetworkErrorsTest, TheOfflineFlagIsNeverCleared) {
  bool offline = true;
  EXPECT_FALSE(HVXShouldRetryAfterError(HVXError("com.example.other", 1), &offline));
  EXPECT_TRUE(offline);
}

TEST_F(NetworkErrorsTest, PushServiceErrorsAreRetriedOnlyWhereTheLibraryIs) {
  // This process plays a host without the push service library until it files the symbols, as
  // halvixd does at start.
  check({kVPSErrorDomain, 5, false, false, false});
  // Starts the second half from fresh instances. The shared registry is fetched after the reset,
  // so the symbols are filed in the one that the following checks consult.
  hvx::Instances::resetForTesting();
  registerVexloPushServiceSymbols(*hvx::WeakLinkRegistry::shared());
  for (int64_t code : {4, 5, 6}) check({kVPSErrorDomain, code, true, false, false});
  for (int64_t code : {1, 7, 0}) check({kVPSErrorDomain, code, false, false, false});
}

// ---- the shared push delivery ----

class PushDeliverySharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The store lives in the temporary directory and is installed as the shared one, so the
    // preference writes of the test don't touch real preferences. The root must be ready before
    // its path is used.
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    platform::SharedPreferenceStore::install(store_);
  }
  void TearDown() override {
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Instances::resetForTesting();
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  // Declared after root_, so this reference is released before the temporary root is destroyed.
  std::shared_ptr<platform::PreferenceStore> store_;
};

TEST_F(PushDeliverySharedTest, TheConcurrencyPreferenceAndItsDefault) {
  const std::string domain(hvx::delivery::kSimultaneousOutgoingMessagesPreferenceDomain);
  const std::string key(hvx::delivery::kSimultaneousOutgoingMessagesPreferenceKey);
  struct Case {
    std::optional<int64_t> preference;
    int64_t expected;
  };
  // A missing, zero or negative preference gives the default of 8; a positive one is taken as it
  // is, with 40 showing that no cap applies up to there.
  const Case cases[] = {{std::nullopt, 8}, {0, 8}, {-3, 8}, {2, 2}, {1, 1}, {40, 40}};
  for (const Case& c : cases) {
    // -999 is just the trace label of the row without a preference; no row uses it as a value.
    SCOPED_TRACE(c.preference.value_or(-999));
    if (c.preference) {
      ASSERT_TRUE(QLSetDomainIntForKey(domain, key, *c.preference));
    } else {
      ASSERT_TRUE(QLSetDomainValueForKey(domain, key, std::nullopt));
    }
    // The delivery is shared by the whole process, so the one built for the previous row would
    // still carry that row's limit. The reset makes the next call build a new one, and the store
    // is installed again afterwards so that the new delivery finds it.
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(store_);
    std::shared_ptr<PXMessageDelivery> delivery = HVXPushDeliveryShared();
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(delivery->maxConcurrentMessages(), c.expected);
    EXPECT_EQ(delivery->protocolVersion(), HVXQalmoProtocolVersionNumber());
    EXPECT_EQ(HVXPushDeliveryShared(), delivery) << "one per process";
  }
}

}  // namespace
