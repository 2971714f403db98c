// Feeds binary property lists as the options of a client's socket open and close and as the
// context of a handed-in descriptor (a socket-pair end, or a pipe end when the input's length is
// odd), through the companion request handlers over a tunnel controller that answers each open
// with a fresh socket-pair end. Wrong kinds under any key must be refused or done without a
// crash; each open is answered exactly once; and no descriptor stays open in the daemon: the
// process holds as many descriptors afterwards as before.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/HVXAgent/requests/SocketPairOpeningTunnel.h"

namespace {

using account_requests_fakes::IgnoringListener;
using account_requests_fakes::RecordingRequestFrame;

// The client: counts the "device-socket" answers and lets go of each descriptor at once.
class SocketRequestsFuzzListener final : public IgnoringListener {
 public:
  int answers = 0;
  void braskObjectObjectContext(hvx::UniqueFd, const std::optional<hvx::ValueDictionary>&) override { ++answers; }
};

size_t socketRequestsFuzzOpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct SocketRequestsFuzzScene {
  SocketRequestsFuzzScene() {
    hvx::fuzz::quietenLog(hvx::LogLevel::Always);
    frame->entitlements = hvx::ValueDictionary{
        {std::string(kHVXSelfSessionEntitlement), hvx::Value(true)}, {std::string(kHVXSessionEntitlement), hvx::Value(true)}};
    frame->eventListener = listener;
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame);
    hvx::Instances::installForTesting<HVXUTunController>(
        std::make_shared<hvx::requests::testing::SocketPairOpeningTunnel>());
  }
  platform::TestEngine engine;
  std::shared_ptr<RecordingRequestFrame> frame = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<SocketRequestsFuzzListener> listener = std::make_shared<SocketRequestsFuzzListener>();
  hvx::requests::HVXDaemonCompanionRequests handlers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SocketRequestsFuzzScene* scene = new SocketRequestsFuzzScene();
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  const hvx::ValueDictionary& input = *decoded.value->dictionaryValue();
  const size_t before = socketRequestsFuzzOpenDescriptors();
  QLMessageContext context;
  scene->listener->answers = 0;
  scene->handlers.openSocketWithOptionsMessageContext(input, context);
  scene->handlers.closeSocketWithOptionsMessageContext(input, context);
  scene->engine.runReady();
  if (scene->listener->answers != 1) std::abort();

  int ends[2] = {-1, -1};
  const bool pipeEnd = size % 2 == 1;
  if ((pipeEnd ? pipe(ends) : socketpair(AF_UNIX, SOCK_STREAM, 0, ends)) != 0) std::abort();
  close(ends[1]);
  scene->handlers.braskObjectObjectContextMessageContext(hvx::UniqueFd(ends[0]), input, context);
  scene->engine.runReady();
  if (socketRequestsFuzzOpenDescriptors() != before) std::abort();
  return 0;
}
