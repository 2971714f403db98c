/*
 * Binds a server to the loopback address and writes admin answers, with failAdmin going through
 * answerAdmin so errors share the same encoding.
 */
#include "tools/common/LoopbackHttp.h"

#include <httplib.h>

#include "tools/common/AdminProtocol.h"

namespace hvx::tools {

uint16_t bindLoopback(httplib::Server& http, uint16_t port) {
  if (port == 0) {
    // The library reports failure as a negative number, which becomes 0 here.
    const int bound = http.bind_to_any_port("127.0.0.1");
    return bound > 0 ? static_cast<uint16_t>(bound) : 0;
  }
  return http.bind_to_port("127.0.0.1", port) ? port : 0;
}

void answerAdmin(httplib::Response& response, int status, const hvx::ValueDictionary& body) {
  response.status = status;
  response.set_content(AdminProtocol::encode(body), AdminProtocol::kContentType);
}

void failAdmin(httplib::Response& response, int status, const std::string& reason) {
  answerAdmin(response, status, {{"error", reason}});
}

}  // namespace hvx::tools
