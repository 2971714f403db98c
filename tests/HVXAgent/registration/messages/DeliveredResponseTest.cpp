// A request through the recording delivery: the completion sees the server's result code and
// a message whose response properties are already read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// One server answer and the result code expected from it. The name becomes the end of the test's
// name, so it must be unique and made of letters, digits or underscores.
struct ResultCodeCase {
  const char* name;
  ValueDictionary response;
  int64_t resultCode;
};

// Found by argument lookup, so it must stay in the same namespace as the type. Failures then print
// the row's name instead of its raw bytes.
void PrintTo(const ResultCodeCase& row, std::ostream* out) { *out << row.name; }

class DeliveredResponseTest : public ::testing::TestWithParam<ResultCodeCase> {
 protected:
  platform::TestEngine engine_;
  hvx::test::MessageEnvironment environment_;
  hvx::delivery::RecordingMessageDelivery delivery_;
};

TEST_P(DeliveredResponseTest, CompletionCarriesTheResultCode) {
  auto message = std::make_shared<HVXRegistrationMessage>();
  message->setPushCertificate(Data{1});
  message->setPushToken(Data{2});
  int calls = 0;
  int64_t code = -1;
  std::optional<int64_t> heartbeat;
  // Captures locals by reference, which holds because runReady() below runs it before the test
  // returns. The static cast is valid because the message sent is an HVXRegistrationMessage.
  message->setCompletionBlock([&](const std::shared_ptr<HVXBaseMessage>& done, const std::optional<HVXError>& error,
                                  int64_t resultCode, const std::optional<ValueDictionary>& response) {
    ++calls;
    code = resultCode;
    EXPECT_FALSE(error);
    EXPECT_TRUE(response);
    heartbeat = std::static_pointer_cast<HVXRegistrationMessage>(done)->responseHBI();
  });
  delivery_.sendMessage(message);
  ValueDictionary response = GetParam().response;
  // Added to a copy of the row, so even the answer without a status has a property to read.
  response.set("next-hbi", Value(600));
  ASSERT_TRUE(delivery_.respondToMessage(message, response));
  // The completion runs from the engine.
  engine_.runReady();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, GetParam().resultCode);
  EXPECT_EQ(heartbeat, 600) << "the response is read before the completion runs";
}

// Only a numeric status counts. The text "0" gives the same code as no status at all, so a
// malformed answer is not mistaken for success.
INSTANTIATE_TEST_SUITE_P(
    ServerStatus, DeliveredResponseTest,
    ::testing::Values(ResultCodeCase{"Success", {{"status", Value(0)}}, 0},
                      ResultCodeCase{"RateLimited", {{"status", Value(5068)}}, 5068},
                      ResultCodeCase{"BadCredential", {{"status", Value(5000)}}, 5000},
                      ResultCodeCase{"NoStatus", {}, kPXMessageDeliveryNoResultCode},
                      ResultCodeCase{"StatusAsText", {{"status", Value("0")}}, kPXMessageDeliveryNoResultCode}),
    [](const ::testing::TestParamInfo<ResultCodeCase>& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
