#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace hvx::tools {

// A loopback server's admin interface: HTTP on 127.0.0.1 behind the bearer token, answered on
// cpp-httplib's threads with each handler run on the server's own queue, so that a handler reads
// and changes the server's state as the server's thread does. A request without the token gets
// 401 and one whose body does not decode 400, before any handler runs (docs/formats.md, "Push
// service", "Admin interface"; the other servers follow it).
class AdminHttpServer {
 public:
  using Handler =
      std::function<void(const httplib::Request& request, const hvx::ValueDictionary& body, httplib::Response& response)>;

  AdminHttpServer(platform::Queue queue, std::string token);
  ~AdminHttpServer();  // stops serving and waits for the serving thread
  AdminHttpServer(const AdminHttpServer&) = delete;
  AdminHttpServer& operator=(const AdminHttpServer&) = delete;

  // Routes, added before `listen`. A handler takes (body, response), or (request, body, response)
  // when it reads the query.
  template <typename F>
  void get(const std::string& path, F handler) {
    addGet(path, wrap(std::move(handler)));
  }
  template <typename F>
  void post(const std::string& path, F handler) {
    addPost(path, wrap(std::move(handler)));
  }

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving; false with `error` set.
  bool listen(uint16_t port, std::string* error);
  uint16_t port() const { return port_; }

 private:
  template <typename F>
  static Handler wrap(F handler) {
    if constexpr (std::is_invocable_v<F&, const httplib::Request&, const hvx::ValueDictionary&, httplib::Response&>) {
      return handler;
    } else {
      return [handler = std::move(handler)](const httplib::Request&, const hvx::ValueDictionary& body,
                                            httplib::Response& response) { handler(body, response); };
    }
  }
  void addGet(const std::string& path, Handler handler);
  void addPost(const std::string& path, Handler handler);
  void serve(const Handler& handler, const httplib::Request& request, httplib::Response& response);

  platform::Queue queue_;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace hvx::tools
