// Our STUN messages against a real server: coturn, started by the test on 127.0.0.1 with its
// files in the test's own directory and stopped by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/support/TurnServerProcess.h"

namespace {

// A UDP socket on 127.0.0.1 that sends one message to the server and waits (bounded) for the
// answer with the same transaction ID.
class StunCoturnClient {
 public:
  // The local port is left at zero, so the kernel picks a free one and getsockname reads the
  // chosen address back into local_. A failure here is recorded with ADD_FAILURE because gtest's
  // ASSERT macros need a void function and do not compile in a constructor; the object still
  // exists afterwards.
  StunCoturnClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local_);
    // The chain stops at the first call that fails, so errno in the message belongs to that call.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length) != 0) {
      ADD_FAILURE() << "no loopback UDP socket: " << std::strerror(errno);
    }
  }
  ~StunCoturnClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor. A copy would close the same number a second time, possibly
  // after it had been given to something else.
  StunCoturnClient(const StunCoturnClient&) = delete;
  StunCoturnClient& operator=(const StunCoturnClient&) = delete;

  const sockaddr_in& local() const { return local_; }

  // Up to three sends, a second's wait after each.
  std::optional<std::vector<uint8_t>> exchange(uint16_t port, const uint8_t* bytes, size_t length) {
    // The port comes in host byte order and is converted here. The bytes must be a plain message
    // of at least 20 bytes, since the comparison below reads the transaction ID from a fixed place
    // in them.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    // UDP may drop a datagram, so the same bytes are sent again. The transaction ID stays the
    // same, and a late answer to an earlier send is accepted too.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A failed send ends the exchange at once; the further attempts are for missing answers.
      if (::sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&server), sizeof(server)) !=
          static_cast<ssize_t>(length)) {
        return std::nullopt;
      }
      pollfd waiting{fd_, POLLIN, 0};
      // A timeout (0) and an error (-1) both leave the inner loop and lead to the next send. A
      // datagram that does not match is dropped and the poll starts over with a new second.
      while (::poll(&waiting, 1, 1000) == 1) {
        std::vector<uint8_t> answer(2048);
        const ssize_t got = ::recv(fd_, answer.data(), answer.size(), 0);
        // A STUN header is 20 bytes with the transaction ID in bytes 8 to 19. The length is tested
        // first, which also turns away the -1 of a failed recv because got is signed.
        if (got >= 20 && std::memcmp(answer.data() + 8, bytes + 8, 12) == 0) {
          // The vector shrinks to the datagram's size, which the reader later takes as the message
          // length.
          answer.resize(static_cast<size_t>(got));
          return answer;
        }
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
};

// Passing false selects the plain form, which starts directly with the STUN header. The check is
// an EXPECT because a function that returns a value cannot use ASSERT.
std::vector<uint8_t> stunCoturnPlainRequest(HVXStunMessage& message) {
  std::vector<uint8_t> buffer(1500);
  int32_t length = 0;
  EXPECT_TRUE(message.writeOutputLengthInternal(buffer, &length, false));
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// The answer read in the plain form; the test fails when there is none or it does not read.
void stunCoturnRead(const std::optional<std::vector<uint8_t>>& answer, HVXStunMessage& into) {
  // A fatal failure leaves this helper but not the test that called it. With no answer, `into` is
  // untouched, so a response built with type 0 goes on to fail the caller's type check as well.
  ASSERT_TRUE(answer.has_value()) << "coturn did not answer";
  ASSERT_TRUE(into.readInputLengthInternal(answer->data(), static_cast<int32_t>(answer->size()), false));
}

// STUN splits the code into a hundreds digit and a remainder: class 4 and number 20 give 420. A
// missing or undecoded attribute gives -1, which lies outside the ranges the tests accept.
int stunCoturnErrorCode(const HVXStunMessage& message) {
  HVXStunAttribute error;
  if (!message.getAttributeAttribute(kHVXStunAttrErrorCode, &error) || error.valueType != kHVXStunValueTypeErrorCode) {
    return -1;
  }
  return error.value.errorCode.errorClass * 100 + error.value.errorCode.errorNumber;
}

class StunCoturnStunOnly : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts its own server. The ASSERT in
  // SetUp keeps the test body from running when the start fails.
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
  hvx::test::TurnServerProcess server_{hvx::test::TurnServerOptions{}};
  StunCoturnClient client_;
};

class StunCoturnLongTerm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
  // Static because it supplies the initializer of server_, at a time when the fixture object is
  // still being built.
  static hvx::test::TurnServerOptions longTermOptions() {
    hvx::test::TurnServerOptions options;
    options.stunOnly = false;
    return options;
  }
  hvx::test::TurnServerProcess server_{longTermOptions()};
  StunCoturnClient client_;
};

}  // namespace

TEST_F(StunCoturnStunOnly, BindingWithRadioTechnologyAndIntegrityGetsOurAddress) {
  HVXStunMessage request(0x0001);
  // With no transaction ID given, the message makes its own. The success response expected below
  // shows that neither the radio technology attribute nor an integrity digest under a key the
  // server was not given makes it refuse a binding request.
  ASSERT_TRUE(request.setTransactionIDAttributes(
      std::nullopt, {{HVXStunAttributeCellularRATKey, int64_t{5}},
                     {HVXStunAttributeMessageIntegrityKey, hvx::Data(16, 0x5A)}}));
  const std::vector<uint8_t> bytes = stunCoturnPlainRequest(request);
  HVXStunMessage response(0);
  stunCoturnRead(client_.exchange(server_.port(), bytes.data(), bytes.size()), response);
  EXPECT_EQ(response.type(), 0x0101);
  EXPECT_TRUE(response.isMatchingResponse(&request));
  HVXStunAttribute mapped;
  ASSERT_TRUE(response.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &mapped));
  ASSERT_EQ(mapped.value.ss.ss_family, AF_INET);
  const auto* address = reinterpret_cast<const sockaddr_in*>(&mapped.value.ss);
  // Both sides are in network byte order, so they compare without conversion. On loopback there is
  // no address translation, hence the mapped address must be the socket's own.
  EXPECT_EQ(address->sin_addr.s_addr, client_.local().sin_addr.s_addr);
  EXPECT_EQ(address->sin_port, client_.local().sin_port);
  // What coturn adds that we do not know (MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS,
  // FINGERPRINT) took entries of their own and was stepped over.
  int unknown = 0;
  for (int i = 0; i < response.numAttribute(); ++i) {
    if (HVXStunAttributeValueTypeForType(response.attributeAt(i)->type) == 0) ++unknown;
  }
  // A lower bound, because the number of extra attributes is up to the server.
  EXPECT_GE(unknown, 1);
  EXPECT_TRUE(response.hasAttribute(kHVXStunAttrSoftware));
}

TEST_F(StunCoturnStunOnly, ComprehensionRequiredAttributeGets420) {
  hvx::ValueDictionary dictionary;
  // This key ends up as attribute type 0x4202. Types below 0x8000 are comprehension-required in
  // STUN, so a server that does not know one must reject the request and list it.
  dictionary.set(HVXStunAttributeTXInternalRelaySessionIDKey, int64_t{0x1234});
  HVXStunMessage request(0x0001);
  std::vector<uint8_t> bytes(256);
  int32_t length = 0;
  ASSERT_TRUE(request.trexaStunMessageToBufferOutputLengthStunMessageDictionary(bytes, &length, hvx::Value(dictionary)));
  HVXStunMessage response(0);
  // This builder's output is sent from its first byte, unlike the relay builders' output in the
  // next test, which has a prefix to skip.
  stunCoturnRead(client_.exchange(server_.port(), bytes.data(), static_cast<size_t>(length)), response);
  EXPECT_EQ(response.type(), 0x0111);
  EXPECT_EQ(stunCoturnErrorCode(response), 420);
  HVXStunAttribute unknown;
  ASSERT_TRUE(response.getAttributeAttribute(kHVXStunAttrUnknownAttributes, &unknown));
  ASSERT_EQ(unknown.valueType, kHVXStunValueTypeUnknownAttributes);
  ASSERT_GE(unknown.value.unknownAttribute.count, 1);
  EXPECT_EQ(unknown.value.unknownAttribute.unknowAttributes[0], 0x4202);
}

TEST_F(StunCoturnLongTerm, RelayRequestsWithoutValidCredentialsGetErrorResponses) {
  hvx::ValueDictionary parameters;
  parameters.set(kHVXRelayParameterTransactionIDKey, hvx::Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  parameters.set(kHVXRelayParameterConnectionIDKey, hvx::Data(8, 0x11));
  parameters.set(kHVXRelayParameterPeerRelayIPKey, hvx::Data{127, 0, 0, 1});
  parameters.set(kHVXRelayParameterPeerRelayPortKey, int64_t{server_.port()});
  parameters.set(kHVXRelayParameterPeerRelayNatIPKey, hvx::Data{127, 0, 0, 1});
  // The dictionary takes ports as host-order numbers, while the socket address holds network
  // order, hence ntohs.
  parameters.set(kHVXRelayParameterPeerRelayNatPortKey, int64_t{ntohs(client_.local().sin_port)});
  parameters.set(kHVXRelayParameterTokenKey, hvx::Data(20, 0x22));
  const hvx::Value relay(parameters);

  struct Case {
    const char* name;
    int64_t type;
    int64_t errorType;
  };
  // An error response has the request's method with both class bits (0x0110) set: 0x0003 becomes
  // 0x0113 and 0x0009 becomes 0x0119.
  for (const Case c : {Case{"Allocate", 0x0003, 0x0113}, Case{"Refresh", 0x0004, 0x0114},
                       Case{"ChannelBind", 0x0009, 0x0119}}) {
    SCOPED_TRACE(c.name);
    HVXStunMessage request(c.type);
    std::vector<uint8_t> bytes(512);
    int32_t length = 0;
    bool built = false;
    if (c.type == 0x0003) {
      built = request.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(relay, bytes, &length, 600);
    } else if (c.type == 0x0004) {
      built = request.refreshRequestToBufferOutputLengthLifeTime(bytes, &length, 600);
    } else {
      // 0x4000 is the lowest channel number TURN allows.
      built = request.channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(relay, bytes, &length,
                                                                                                    0x4000);
    }
    ASSERT_TRUE(built);
    // The builders write the prefixed form; the server takes the plain one, which without a
    // key is the same bytes after the prefix.
    HVXStunMessage response(0);
    stunCoturnRead(client_.exchange(server_.port(), bytes.data() + 1, static_cast<size_t>(length - 1)), response);
    EXPECT_EQ(response.type(), c.errorType);
    const int code = stunCoturnErrorCode(response);
    // Any 4xx code passes, since which one the server picks for each method is its own choice. The
    // -1 for a missing error attribute fails here.
    EXPECT_GE(code, 400);
    EXPECT_LT(code, 500);
  }
}
