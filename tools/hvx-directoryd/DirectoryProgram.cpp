#include "tools/hvx-directoryd/DirectoryProgram.h"

#include <memory>
#include <string>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"
#include "tools/common/ToolProgram.h"
#include "tools/hvx-directoryd/AttachmentStore.h"
#include "tools/hvx-directoryd/DirectoryAdminCommand.h"
#include "tools/hvx-directoryd/DirectoryHttpServer.h"
#include "tools/hvx-directoryd/DirectoryOptions.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryState.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {
namespace {

int fail(const std::string& reason) { return hvx::tools::failToolState("hvx-directoryd", reason); }

// The stored CA, or a new one saved in the state.
std::unique_ptr<DirectoryAuthority> loadOrCreateAuthority(DirectoryState& state, std::string* error) {
  // A stored CA that cannot be read is an error and is not replaced: certificates issued under the
  // old CA would not hold under a new one.
  if (const hvx::ValueDictionary* stored = dictionaryAt(state.root(), "authority")) {
    std::optional<hvx::Data> seed = hvx::Value(*stored).get<hvx::Data>("seed");
    std::optional<hvx::Data> certificate = hvx::Value(*stored).get<hvx::Data>("certificate");
    std::unique_ptr<DirectoryAuthority> authority =
        seed && certificate ? DirectoryAuthority::fromStored(*seed, *certificate) : nullptr;
    if (!authority) *error = "the stored CA cannot be read";
    return authority;
  }
  std::unique_ptr<DirectoryAuthority> authority = DirectoryAuthority::create();
  if (!authority) {
    *error = "cannot make the CA";
    return nullptr;
  }
  state.root().set("authority", hvx::ValueDictionary{{"seed", authority->seed()}, {"certificate", authority->certificate()}});
  // The CA is handed out only once it is saved, so no certificate is issued under a CA that the
  // next start would not find.
  if (!state.save(error)) return nullptr;
  return authority;
}

int serveDirectoryd(const DirectoryOptions& options) {
  hvx::Logger::shared().setDefaultCategory("DirectoryServer");
  std::string error;
  std::unique_ptr<DirectoryState> state = DirectoryState::open(options.state, &error);
  if (!state) return fail(error);
  state->removeFile(DirectoryState::kPorts);
  std::unique_ptr<DirectoryAuthority> authority = loadOrCreateAuthority(*state, &error);
  if (!authority) return fail(error);
  std::unique_ptr<PushAuthority> pushAuthority;
  if (options.pushCA) {
    pushAuthority = PushAuthority::load(*options.pushCA, &error);
    if (!pushAuthority) return fail(error);
  }
  std::optional<std::string> adminToken = state->adminToken(&error);
  if (!adminToken) return fail(error);

  auto service = std::make_unique<DirectoryService>(*state, *authority, pushAuthority.get(),
                                                    [] { return platform::Clock::now(); });
  if (options.mailDrop) service->setMailDrop(*options.mailDrop);
  std::unique_ptr<DirectoryPushSender> pushSender;
  if (options.pushServer) {
    pushSender = std::make_unique<DirectoryPushSender>(*options.pushServer);
    service->setPushSink([sender = pushSender.get()](RegistrationPush push) { sender->send(std::move(push)); });
  }
  std::unique_ptr<AttachmentStore> attachments = AttachmentStore::open(state->path() / "attachments", &error);
  if (!attachments) return fail(error);
  std::unique_ptr<DirectoryHttpServer> server =
      DirectoryHttpServer::start(*service, *adminToken, options.port, &error, attachments.get());
  if (!server) return fail(error);
  const std::string portLine = "port=" + std::to_string(server->port()) + "\n";
  if (!hvx::tools::publishToolPorts(*state, DirectoryState::kPorts, portLine, &error)) return fail(error);
  QLLog("Serving the directory on 127.0.0.1:%d with state %@", static_cast<int64_t>(server->port()),
        state->path().string());

  return hvx::tools::serveToolUntilStopped("hvx-directoryd", std::move(state), std::move(attachments),
                                           std::move(authority), std::move(pushAuthority), std::move(pushSender),
                                           std::move(service), std::move(server));
}

}  // namespace

int runDirectoryd(int argc, char** argv) {
  return hvx::tools::runToolProgram(argc, argv, parseDirectoryCommandLine, runAdminCommand, serveDirectoryd);
}

}  // namespace hvx::directoryd
