/*
 * Applies account changes read line by line to an account store, and reports each to the daemon
 * where it concerns the primary account and then to the loaded plug-ins. A line is read, parsed,
 * applied to the store, passed on and waited for before the next one is read, so changes reach the
 * plug-ins in input order. The "ready" and "done" lines are flushed at once, so a program driving
 * the input can wait for them. A refused line is reported on stderr, skips the notifications and
 * shows up again in the exit status.
 */
#include "tools/hvxctl/AccountHostCommand.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/cli/ProgramUsage.h"
#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServicePluginLoader.h"
#include "platform/control/ControlClient.h"
#include "platform/process/Process.h"
#include "tools/hvxctl/AccountHostLine.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"

namespace hvxctl {
namespace {

constexpr double kAccountHostIdleSeconds = 10;  // a plug-in's work for one change
constexpr size_t kAccountHostLongestLine = 64 * 1024;

// Goes up two levels from the running executable: /opt/x/bin/hvxctl gives
// /opt/x/lib/halvix/account-plugins.
std::filesystem::path accountHostDefaultPlugins() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return executable.parent_path().parent_path() / "lib" / "halvix" / "account-plugins";
}

// One line of `input` without its newline; none at the end. A line longer than the bound is
// read whole and given back empty with `tooLong` set.
std::optional<std::string> accountHostReadLine(std::FILE* input, bool* tooLong) {
  std::string line;
  *tooLong = false;
  // An int, since EOF has to stay distinct from every byte value.
  int c = 0;
  // Tells the end of input from an empty line: a lone newline gives an empty string, while EOF
  // straight away gives none. A last line without a newline is still returned.
  bool any = false;
  while ((c = std::fgetc(input)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Characters past the bound are dropped but still consumed, so the next call starts at the
    // next line and not in the middle of this one.
    if (line.size() < kAccountHostLongestLine) {
      line.push_back(static_cast<char>(c));
    } else {
      *tooLong = true;
    }
  }
  if (!any) return std::nullopt;
  if (*tooLong) line.clear();
  return line;
}

// Tells the daemon's account service of the root, when a daemon runs there; a warning otherwise.
void accountHostTellDaemon(const std::filesystem::path& root, platform::ControlRequest request) {
  platform::ControlClient::Result result = platform::ControlClient::send(root / "run", request);
  // A reply alone is not enough, as the daemon may have answered with a refusal. Either failure is
  // just a warning: the change stays in the store and the plug-ins are still told.
  if (result.status == platform::ControlClient::Status::replied && result.reply.ok) return;
  std::fprintf(stderr, "hvxctl: account-host: %s not passed on to the daemon: %s\n", request.command().c_str(),
               result.status == platform::ControlClient::Status::replied ? result.reply.error.c_str()
                                                                         : result.error.c_str());
}

bool isPrimaryMakerAccount(const platform::AccountServiceAccount& account) {
  return account.primaryAccount && account.typeIdentifier == platform::AccountService::kVexloAccountTypeIdentifier;
}

}  // namespace

int runAccountHost(const std::filesystem::path& root, const std::vector<std::string>& arguments, std::FILE* input) {
  std::filesystem::path plugins = accountHostDefaultPlugins();
  if (arguments.size() == 2 && arguments[0] == "--plugins" && !arguments[1].empty()) {
    plugins = arguments[1];
  } else if (!arguments.empty()) {
    return platform::refuseCommandLine(hvxctlUsage(), "account-host takes only --plugins DIR");
  }
  std::unique_ptr<platform::AccountServicePluginLoader> loader =
      platform::AccountServicePluginLoader::load(plugins, root);
  platform::AccountService service(platform::AccountService::readFile(root / "conf" / "account-service.plist"));
  std::printf("ready %zu\n", loader->loadedPrincipalClasses().size());
  std::fflush(stdout);

  bool refusedAny = false;
  uint64_t number = 0;
  bool tooLong = false;
  while (std::optional<std::string> line = accountHostReadLine(input, &tooLong)) {
    ++number;
    // Blank lines are skipped but still counted, which keeps the reported numbers equal to the
    // input's. An overlong line also comes back empty, hence the tooLong test.
    if (line->find_first_not_of(" \t\r") == std::string::npos && !tooLong) continue;
    // From here a non-empty `error` marks the line as refused, whether the reader, the parser or
    // the store set it.
    std::string error = tooLong ? "the line is too long" : std::string();
    std::optional<AccountHostChange> change = tooLong ? std::nullopt : parseAccountHostLine(*line, &error);
    std::optional<platform::AccountServiceAccount> account;
    std::optional<platform::AccountServiceAccount> oldAccount;
    if (change) {
      switch (change->changeType) {
        case 1:
          if (!service.addAccount(change->account)) error = "the store already holds that account";
          account = change->account;
          break;
        case 2:
          oldAccount = service.modifyAccount(change->account);
          if (!oldAccount) error = "the store holds no such account";
          account = change->account;
          break;
        case 3:
          // `account` stays absent for a deletion; the removed entry goes to the plug-ins as
          // `oldAccount`.
          oldAccount = service.removeAccount(change->account.typeIdentifier, change->account.username);
          if (!oldAccount) error = "the store holds no such account";
          break;
        default:
          account = change->account;  // a save that failed leaves the store as it was
          break;
      }
    }
    // The parser sets `error` whenever it returns no change, so past this check `change` holds a
    // value. So does `account` for an addition or modification, and `oldAccount` for a
    // modification or deletion.
    if (!error.empty()) {
      std::fprintf(stderr, "hvxctl: account-host: line %llu: %s\n", static_cast<unsigned long long>(number),
                   error.c_str());
      refusedAny = true;
      continue;
    }
    const bool signsIn = (change->changeType == 1 || change->changeType == 2) && isPrimaryMakerAccount(*account);
    // A deletion is judged by the stored account, because its line may leave out primary= and name
    // just the type and user.
    const bool signsOut = change->changeType == 3 && isPrimaryMakerAccount(*oldAccount);
    if (signsIn) accountHostTellDaemon(root, platform::ControlRequest("account-sign-in", {account->username}));
    if (signsOut) accountHostTellDaemon(root, platform::ControlRequest("account-sign-out"));
    loader->accountDidChange(account, change->changeType, service.makeStore(), oldAccount);
    // Running out of time is a warning: "done" is still printed and the exit status does not
    // change.
    if (!loader->waitUntilIdle(kAccountHostIdleSeconds)) {
      std::fprintf(stderr, "hvxctl: account-host: line %llu: a plug-in's work is not done\n",
                   static_cast<unsigned long long>(number));
    }
    std::printf("done %llu %s\n", static_cast<unsigned long long>(number), change->verb.c_str());
    std::fflush(stdout);
  }
  // The plug-ins' threads are still running: the process ends the way the daemons end, without
  // unwinding under them.
  std::fflush(stdout);
  // Both streams are flushed by hand because an exit without unwinding cannot be relied on to
  // write out their buffers.
  std::fflush(stderr);
  platform::Process::exit(refusedAny ? kRefused : kDone);
  return refusedAny ? kRefused : kDone;
}

}  // namespace hvxctl
