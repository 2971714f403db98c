// Feeds binary property lists to the call decoder against both tables, as requests, events and
// descriptor hand-overs arrive from a peer. Whatever decodes must dispatch to exactly one
// handler (or be dropped for want of one) and encode back to a message that decodes equal.
#include <cstdlib>
#include <span>

#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/DaemonEventDispatch.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "platform/plist/BinaryPlistReader.h"
#include "tests/HVXAgent/core/ipc/RecordingHandlers.h"

namespace {

void checkRoundTrip(const hvx::DecodedCall& call, const hvx::ProtocolTable& table) {
  hvx::Value again = hvx::encodeCall(call.operation().selector, call.arguments(), call.priority());
  hvx::CallDecodeResult redecoded = hvx::decodeCall(again, table, call.descriptorCount());
  if (!redecoded || &redecoded.call->operation() != &call.operation() ||
      !(hvx::Value(redecoded.call->arguments()) == hvx::Value(call.arguments()))) {
    std::abort();
  }
}

void dispatch(hvx::DecodedCall& call) {
  if (call.operation().direction == hvx::ProtocolDirection::Request) {
    hvxtest::RecordingHandlers handlers;
    hvxtest::TestMessageContext context;
    hvx::DispatchOutcome outcome = hvx::dispatchRequest(call, handlers, context);
    size_t expected = outcome == hvx::DispatchOutcome::Performed ? 1 : 0;
    if (handlers.calls.size() != expected) std::abort();
  } else {
    hvxtest::RecordingListener listener;
    hvx::dispatchEvent(call, listener);
    if (listener.calls.size() != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  for (const hvx::ProtocolTable* table :
       {&hvx::ProtocolTable::daemonProtocol(), &hvx::ProtocolTable::daemonListenerProtocol()}) {
    for (size_t descriptors : {size_t{0}, size_t{2}}) {
      hvx::CallDecodeResult result = hvx::decodeCall(*decoded.value, *table, descriptors);
      if (!result) {
        if (result.refusal.empty()) std::abort();
        continue;
      }
      checkRoundTrip(*result.call, *table);
      dispatch(*result.call);
    }
  }
  hvx::CallDecodeResult handOver = hvx::decodeDescriptorHandOver(*decoded.value, 1);
  if (handOver) dispatch(*handOver.call);
  return 0;
}
