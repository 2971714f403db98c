/*
 * Runs a directory server program on a state directory of its own and turns its HTTP and admin
 * interfaces into plain calls for tests. start launches the program and learns its port, which
 * url, bag and later starts then use, so it has to succeed before the other calls are of use.
 * Admin calls go through admin(), which builds a client from the state directory each time, and
 * their replies are reduced to a bool, an optional, a number or an array. The server holds the
 * accounts, bags and faults; this object keeps just the command line, the directory and the port.
 */
#include "tests/support/DirectoryServerProcess.h"

#include <httplib.h>

#include "platform/plist/XmlPlistWriter.h"
#include "tools/common/AdminProtocol.h"
#include "tools/hvx-directoryd/DirectoryState.h"

namespace hvx::test {
namespace {

// Gives an empty array for a failed request, a missing key or a value that is not an array, so a
// caller cannot tell these from an empty list. The array is returned by value because `found`
// points into the reply, which callers pass as a temporary.
hvx::Value::Array arrayIn(const hvx::directoryd::DirectoryAdminClient::Reply& reply, const char* key) {
  const hvx::Value* found = reply.body.find(key);
  return reply.ok() && found && found->arrayValue() ? *found->arrayValue() : hvx::Value::Array();
}

bool writePlist(const std::filesystem::path& file, const hvx::ValueDictionary& dictionary) {
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(dictionary));
  if (!encoded) return false;
  writeFile(file, *encoded.bytes);
  return true;
}

}  // namespace

DirectoryServerProcess::DirectoryServerProcess(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

bool DirectoryServerProcess::start() {
  if (state_.path().empty()) return false;
  std::vector<std::string> all{program_, "--state", stateDirectory().string()};
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  // port_ is 0 until a start has succeeded, so the first launch passes no port here. Later
  // launches name the remembered one, which keeps URLs handed out earlier valid.
  if (port_ != 0) all.insert(all.end(), {"--port", std::to_string(port_)});
  return launch(all, state_.path() / "hvx-directoryd.log", [&](const std::vector<std::string>& lines) {
    std::optional<uint16_t> port = hvx::directoryd::DirectoryState::readPort(stateDirectory());
    for (const std::string& line : lines) {
      // Ready needs both a line beginning with "port=" and a port readable from the state
      // directory. The number is taken from the directory, not parsed from the line.
      if (line.rfind("port=", 0) == 0 && port) {
        port_ = *port;
        return true;
      }
    }
    return false;
  });
}

// Refuses while the server still runs, or when no earlier start has learned a port to reuse.
bool DirectoryServerProcess::restart() { return !running() && port_ != 0 && start(); }

std::string DirectoryServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::optional<hvx::ValueDictionary> DirectoryServerProcess::bag(int64_t type) const {
  httplib::Client http("127.0.0.1", port_);
  http.set_connection_timeout(5, 0);
  http.set_read_timeout(5, 0);
  httplib::Result result = http.Get(("/bag/" + std::to_string(type)).c_str());
  if (!result || result->status != 200) return std::nullopt;
  std::string error;
  return hvx::tools::AdminProtocol::decode(result->body, &error);
}

bool DirectoryServerProcess::addBagKeys(const hvx::ValueDictionary& keys, int64_t type) const {
  return admin().post("/admin/bag", {{"bag", type}, {"keys", keys}}).ok();
}

bool DirectoryServerProcess::writeRootConfiguration(const std::filesystem::path& root,
                                                    const hvx::ValueDictionary& extraKeys) const {
  // The extra keys go in first, so that the bag 0 fetched next already contains them. Both bags
  // are fetched before either file is written.
  if (!extraKeys.empty() && !addBagKeys(extraKeys)) return false;
  std::optional<hvx::ValueDictionary> directoryBag = bag(0);
  std::optional<hvx::ValueDictionary> messagingBag = bag(1);
  if (!directoryBag || !messagingBag) return false;
  std::error_code ec;
  std::filesystem::create_directories(root / "conf", ec);
  return writePlist(root / "conf" / "server-bag.plist", *directoryBag) &&
         writePlist(root / "conf" / "server-bag-messaging.plist", *messagingBag);
}

hvx::directoryd::DirectoryAdminClient DirectoryServerProcess::admin() const {
  std::string error;
  std::optional<hvx::directoryd::DirectoryAdminClient> client =
      hvx::directoryd::DirectoryAdminClient::forStateDirectory(stateDirectory(), &error);
  return client ? *client : hvx::directoryd::DirectoryAdminClient(port_, "");
}

std::optional<double> DirectoryServerProcess::serverTime() const {
  return hvx::Value(admin().get("/admin/status").body).get<double>("time");
}

std::optional<DirectoryServerProcess::Account> DirectoryServerProcess::addAccount(const std::string& login,
                                                                                  const std::string& password) const {
  hvx::directoryd::DirectoryAdminClient::Reply reply = admin().post("/admin/accounts", {{"login", login}, {"password", password}});
  const hvx::Value body(reply.body);
  if (!reply.ok()) return std::nullopt;
  // A field absent from a successful reply becomes an empty string; no account is returned only
  // when the request itself fails.
  return Account{body.get<std::string>("profile-id").value_or(""), body.get<std::string>("auth-token").value_or(""),
                 body.get<std::string>("self-handle").value_or("")};
}

std::optional<std::string> DirectoryServerProcess::addDevice(const hvx::ValueDictionary& device) const {
  hvx::directoryd::DirectoryAdminClient::Reply reply = admin().post("/admin/devices", device);
  if (!reply.ok()) return std::nullopt;
  return hvx::Value(reply.body).get<std::string>("session-token");
}

bool DirectoryServerProcess::setFault(const hvx::ValueDictionary& fault) const {
  return admin().post("/admin/faults", fault).ok();
}

bool DirectoryServerProcess::clearFaults() const { return admin().post("/admin/faults/clear", {}).ok(); }

int64_t DirectoryServerProcess::releaseHeld() const {
  // 0 means that nothing was held, while -1 means that the reply carried no count.
  return hvx::Value(admin().post("/admin/release", {}).body).get<int64_t>("released").value_or(-1);
}

hvx::Value::Array DirectoryServerProcess::requests(uint64_t since) const {
  return arrayIn(admin().get("/admin/requests?since=" + std::to_string(since)), "requests");
}

hvx::Value::Array DirectoryServerProcess::registrations() const {
  return arrayIn(admin().get("/admin/registrations"), "registrations");
}

hvx::Value::Array DirectoryServerProcess::vettingTokens() const { return arrayIn(admin().get("/admin/vetting"), "vetting"); }

}  // namespace hvx::test
