#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

// The D-Bus wire protocol as the comparisons of the benchmarks speak it to a dbus-daemon of their
// own: authentication EXTERNAL, Hello, method calls and returns, little-endian. Blocking.
namespace hvx::bench::dbus {

inline constexpr uint8_t kMethodCall = 1;
inline constexpr uint8_t kMethodReturn = 2;
inline constexpr uint8_t kError = 3;

inline constexpr uint8_t kFieldPath = 1;
inline constexpr uint8_t kFieldMember = 3;
inline constexpr uint8_t kFieldReplySerial = 5;
inline constexpr uint8_t kFieldDestination = 6;
inline constexpr uint8_t kFieldSender = 7;
inline constexpr uint8_t kFieldSignature = 8;

// Every length the peer gives is bounded, so a broken bus cannot make this allocate much.
inline constexpr uint32_t kMaxMessageBytes = 1u << 20;

inline std::string findProgram(const char* name) {
  const char* path = ::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    const size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A message being written: alignment counts from the message's first byte.
class MessageWriter {
 public:
  explicit MessageWriter(uint8_t type, uint32_t serial) {
    out_ = {'l', static_cast<char>(type), 0, 1};
    u32(0);  // body length, set by finish
    u32(serial);
    u32(0);  // length of the header fields, set by finish
  }

  void field(uint8_t code, char kind, std::string_view value) {
    align(8);
    byte(code);
    signature(std::string(1, kind));
    if (kind == 'g') {
      signature(value);
    } else {
      string(value);
    }
  }
  void field(uint8_t code, uint32_t value) {
    align(8);
    byte(code);
    signature("u");
    u32(value);
  }

  // Ends the header; the body is a byte array of `bytes` bytes, its first 4 the little-endian
  // `answerBytes` (the size of the array the callee returns).
  std::string finishWithByteArray(size_t bytes, uint32_t answerBytes) {
    const uint32_t fields = static_cast<uint32_t>(out_.size() - 16);
    std::memcpy(&out_[12], &fields, 4);
    align(8);
    const size_t bodyStart = out_.size();
    u32(static_cast<uint32_t>(bytes));
    std::string payload(bytes, 'd');
    if (bytes >= 4) std::memcpy(payload.data(), &answerBytes, 4);
    out_ += payload;
    const uint32_t body = static_cast<uint32_t>(out_.size() - bodyStart);
    std::memcpy(&out_[4], &body, 4);
    return std::move(out_);
  }
  std::string finishWithoutBody() {
    const uint32_t fields = static_cast<uint32_t>(out_.size() - 16);
    std::memcpy(&out_[12], &fields, 4);
    align(8);
    return std::move(out_);
  }

 private:
  void align(size_t n) {
    while (out_.size() % n) out_.push_back('\0');
  }
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u32(uint32_t v) {
    align(4);
    out_.append(reinterpret_cast<const char*>(&v), 4);
  }
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  void signature(std::string_view s) {
    byte(static_cast<uint8_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  std::string out_;
};

struct Message {
  uint8_t type = 0;
  uint32_t serial = 0;
  uint32_t replySerial = 0;
  std::string sender;
  std::string body;
};

// One connection to the bus, blocking.
class BusConnection {
 public:
  ~BusConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects, authenticates and says Hello. False on any failure.
  bool open(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    std::string uid = std::to_string(::getuid());
    std::string hex;
    for (unsigned char c : uid) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (!writeAll(auth)) return false;
    std::string line;
    while (line.size() < 512 && line.find("\r\n") == std::string::npos) {
      char c;
      if (::read(fd_, &c, 1) != 1) return false;
      line.push_back(c);
    }
    if (line.rfind("OK ", 0) != 0 || !writeAll("BEGIN\r\n")) return false;
    MessageWriter hello(kMethodCall, serial_++);
    hello.field(kFieldPath, 'o', "/org/freedesktop/DBus");
    hello.field(2, 's', "org.freedesktop.DBus");
    hello.field(kFieldMember, 's', "Hello");
    hello.field(kFieldDestination, 's', "org.freedesktop.DBus");
    const uint32_t helloSerial = serial_ - 1;
    if (!writeAll(hello.finishWithoutBody())) return false;
    std::optional<Message> reply = replyTo(helloSerial);
    if (!reply || reply->body.size() < 5) return false;
    uint32_t length;
    std::memcpy(&length, reply->body.data(), 4);
    if (length > reply->body.size() - 5) return false;
    uniqueName_ = reply->body.substr(4, length);
    return true;
  }

  // The next message of the bus; none when the connection fails or sends nonsense.
  std::optional<Message> read() {
    char fixed[16];
    if (!readExactly(fixed, sizeof fixed) || fixed[0] != 'l') return std::nullopt;
    Message message;
    message.type = static_cast<uint8_t>(fixed[1]);
    uint32_t bodyLength, fieldsLength;
    std::memcpy(&bodyLength, fixed + 4, 4);
    std::memcpy(&message.serial, fixed + 8, 4);
    std::memcpy(&fieldsLength, fixed + 12, 4);
    if (bodyLength > kMaxMessageBytes || fieldsLength > kMaxMessageBytes) return std::nullopt;
    const size_t headerEnd = (16 + fieldsLength + 7) / 8 * 8;
    std::string rest(headerEnd - 16 + bodyLength, '\0');
    if (!readExactly(rest.data(), rest.size())) return std::nullopt;
    const std::string header = std::string(fixed, sizeof fixed) + rest.substr(0, headerEnd - 16);
    message.body = rest.substr(headerEnd - 16);
    size_t at = 16;
    const size_t end = 16 + fieldsLength;
    while (at < end) {
      at = (at + 7) / 8 * 8;
      if (at + 3 > end) return std::nullopt;
      const uint8_t code = static_cast<uint8_t>(header[at]);
      const uint8_t signatureLength = static_cast<uint8_t>(header[at + 1]);
      if (signatureLength != 1) return std::nullopt;
      const char kind = header[at + 2];
      at += 4;
      if (kind == 'u') {
        at = (at + 3) / 4 * 4;
        if (at + 4 > end) return std::nullopt;
        uint32_t value;
        std::memcpy(&value, header.data() + at, 4);
        if (code == kFieldReplySerial) message.replySerial = value;
        at += 4;
      } else if (kind == 's' || kind == 'o') {
        at = (at + 3) / 4 * 4;
        if (at + 4 > end) return std::nullopt;
        uint32_t length;
        std::memcpy(&length, header.data() + at, 4);
        if (length > end - at - 4) return std::nullopt;
        if (code == kFieldSender) message.sender = header.substr(at + 4, length);
        at += 4 + length + 1;
      } else if (kind == 'g') {
        const uint8_t length = static_cast<uint8_t>(header[at]);
        at += 1 + length + 1;
      } else {
        return std::nullopt;
      }
    }
    return message;
  }

  // Reads until the return (or error) for `serial`; other messages (signals) are passed over.
  std::optional<Message> replyTo(uint32_t serial) {
    for (int skipped = 0; skipped < 64; ++skipped) {
      std::optional<Message> message = read();
      if (!message) return std::nullopt;
      if ((message->type == kMethodReturn || message->type == kError) && message->replySerial == serial) {
        if (message->type == kError) return std::nullopt;
        return message;
      }
    }
    return std::nullopt;
  }

  bool writeAll(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  uint32_t nextSerial() { return serial_++; }
  const std::string& uniqueName() const { return uniqueName_; }

 private:
  bool readExactly(char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::read(fd_, buffer + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  uint32_t serial_ = 1;
  std::string uniqueName_;
};

// A bus of the benchmark's own: a configuration of a session bus that listens on `socketPath`,
// reads no service directories and lets any number of this user's clients connect (the built-in
// limits allow only 256 connections of one user). False when the file cannot be written.
inline bool writePrivateBusConfig(const std::filesystem::path& file, const std::string& socketPath) {
  std::ofstream out(file);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      << "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" << socketPath << "</listen>\n"
      << "  <auth>EXTERNAL</auth>\n"
      << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
      << "  <limit name=\"max_completed_connections\">100000</limit>\n"
      << "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
      << "  <limit name=\"max_connections_per_user\">100000</limit>\n"
      << "</busconfig>\n";
  return static_cast<bool>(out);
}

}  // namespace hvx::bench::dbus
