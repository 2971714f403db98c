/*
 * Turns dictionaries into XML property lists and back, and carries them over HTTP to the admin
 * interface on 127.0.0.1. A call to get or post builds a new HTTP client, adds the token as a
 * bearer header and hands the outcome to replyOf, which folds transport failures, refusals and
 * decoded bodies into one Reply. forStateDirectory makes a client only when both the port and the
 * token can be read from the state directory.
 */
#include "tools/hvx-directoryd/DirectoryAdminProtocol.h"

#include <httplib.h>

#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tools/hvx-directoryd/DirectoryState.h"

namespace hvx::directoryd {
namespace {

DirectoryAdminClient::Reply replyOf(const httplib::Result& result) {
  DirectoryAdminClient::Reply reply;
  if (!result) {
    reply.error = "no answer from the admin interface: " + httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  std::string error;
  // A body that does not decode leaves reply.body empty and keeps the status, so ok() can be true
  // with an empty dictionary.
  if (std::optional<hvx::ValueDictionary> body = DirectoryAdminProtocol::decode(result->body, &error)) reply.body = *body;
  if (!reply.ok()) {
    // A 401 whose body holds the string "x" under "error" becomes "HTTP 401: x"; without such a
    // string it is just "HTTP 401".
    const hvx::Value* reason = reply.body.find("error");
    reply.error = "HTTP " + std::to_string(reply.status) +
                  (reason && reason->stringValue() ? ": " + *reason->stringValue() : std::string());
  }
  return reply;
}

httplib::Client client(uint16_t port) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(5, 0);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  return http;
}

}  // namespace

std::string DirectoryAdminProtocol::encode(const hvx::ValueDictionary& body) {
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(body));
  if (!encoded) return encode({{"error", "the answer cannot be written: " + encoded.error}});
  return std::string(encoded.bytes->begin(), encoded.bytes->end());
}

// `error` must point to a string, since it is written without a check; it is left alone on
// success.
std::optional<hvx::ValueDictionary> DirectoryAdminProtocol::decode(const std::string& body, std::string* error) {
  if (body.empty()) return hvx::ValueDictionary();
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(body));
  if (!decoded || !decoded.value->dictionaryValue()) {
    *error = decoded ? "the body is not a dictionary" : "the body is not a property list: " + decoded.error;
    return std::nullopt;
  }
  return *decoded.value->dictionaryValue();
}

std::optional<DirectoryAdminClient> DirectoryAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                            std::string* error) {
  std::optional<uint16_t> port = DirectoryState::readPort(directory);
  std::optional<std::string> token = DirectoryState::readAdminToken(directory);
  if (!port || !token) {
    *error = directory.string() + ": no running hvx-directoryd has written its port and admin token here";
    return std::nullopt;
  }
  return DirectoryAdminClient(*port, *token);
}

DirectoryAdminClient::Reply DirectoryAdminClient::get(const std::string& path) const {
  httplib::Client http = client(port_);
  return replyOf(http.Get(path.c_str(), {{"Authorization", "Bearer " + token_}}));
}

DirectoryAdminClient::Reply DirectoryAdminClient::post(const std::string& path, const hvx::ValueDictionary& body) const {
  httplib::Client http = client(port_);
  return replyOf(http.Post(path.c_str(), {{"Authorization", "Bearer " + token_}}, DirectoryAdminProtocol::encode(body),
                           DirectoryAdminProtocol::kContentType));
}

}  // namespace hvx::directoryd
