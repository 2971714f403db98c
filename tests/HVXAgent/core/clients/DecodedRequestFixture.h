#pragma once

// What the request-forwarding suites share: a call decoded as a client sends it and performed on
// the daemon's handlers, with the log recorded.

#include <gtest/gtest.h>

#include <memory>

#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace hvx::test {

class DecodedRequestFixture : public ::testing::Test {
 protected:
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override {
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }
  // Decodes the call as a client sends it and performs it on the daemon's handlers; false when
  // the decoding refused it.
  bool perform(const char* selector, hvx::Value::Array arguments) {
    hvx::ValueDictionary message;
    message.set(hvx::kCallSelectorKey, hvx::Value(selector));
    message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
    hvx::CallDecodeResult decoded = hvx::decodeCall(hvx::Value(message), hvx::ProtocolTable::daemonProtocol(), 0);
    if (!decoded) return false;
    QLMessageContext context;
    hvx::dispatchRequest<QLMessageContext>(*decoded.call, handlers_, context);
    return true;
  }

  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
  hvx::core::DaemonRequestHandlers handlers_{std::weak_ptr<hvx::core::HVXDaemonClientRegistry>()};
};

}  // namespace hvx::test
