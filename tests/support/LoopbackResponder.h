#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace hvx::test {

// An HTTP server on 127.0.0.1 (port 0) that a test starts to answer a delivery's requests (POST,
// and GET the same way) the
// way the test scripts them: per path a status and body, an answer held until released, or a
// connection dropped mid-answer. It records every request. Its handlers run on its own threads;
// every method is safe on any thread, and every wait is bounded (20 s).
class LoopbackResponder {
 public:
  struct Answer {
    int status = 200;
    std::string body;             // as sent
    std::string contentEncoding;  // sent as "Content-Encoding" when not empty
    // Held until releaseHeld() (or until this many requests are held at once, when not 0).
    bool hold = false;
    size_t releaseWhenHeld = 0;
    // Declares a body and closes the connection before sending any of it.
    bool dropConnection = false;
  };

  struct Request {
    std::string method;  // "POST", "GET", ...
    std::string path;
    std::string queryString;  // as sent, without the "?"
    std::map<std::string, std::string> headers;  // names lower-case
    // The body as the client sent it: the server inflates a gzipped body, so it is compressed
    // again here with the project's gzip (which gives the same bytes for the same content).
    std::string body;
    std::string inflatedBody;  // the content (the body itself when it was not gzipped)
  };

  LoopbackResponder();
  ~LoopbackResponder();  // releases every held request, then stops
  LoopbackResponder(const LoopbackResponder&) = delete;
  LoopbackResponder& operator=(const LoopbackResponder&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>".
  std::string url(const std::string& path) const;

  // How requests to "/<path>" are answered; others get the default answer (200 with an empty
  // dictionary as a binary property list).
  void answer(const std::string& path, Answer answer);
  // More header lines of the answers to "/<path>" (a redirect's "Location", say).
  void answerHeaders(const std::string& path, std::vector<std::pair<std::string, std::string>> headers);

  std::vector<Request> requests() const;
  size_t requestCount() const;
  size_t heldCount() const;
  size_t maxHeldAtOnce() const;
  // Answers every request held now.
  void releaseHeld();

 private:
  void handle(const std::string& path, const void* request, void* response);
  void releaseLocked();  // mutex_ held

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> answerHeaders_;
  std::vector<Request> requests_;
  size_t held_ = 0;  // waiting for a release not yet given
  size_t maxHeld_ = 0;
  uint64_t releases_ = 0;
  bool stopping_ = false;
};

// A binary property list of the dictionary {"status": status}.
std::string statusDictionaryPlist(int64_t status);

}  // namespace hvx::test
