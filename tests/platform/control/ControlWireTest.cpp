/*
 * Checks the layers of the control protocol without a connection. A command line is parsed into a
 * request, the request becomes a dictionary, and the dictionary travels as a binary property list
 * behind a four-byte length. The decoder cuts the byte stream back into bodies, which become
 * requests or replies again, and a reply's result is at last turned into text. Each layer is
 * tested with good input and with input it has to refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/control/ControlCommandLine.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlFrameDecoder.h"
#include "platform/control/ControlProtocol.h"
#include "platform/control/ControlReply.h"
#include "platform/control/ControlRequest.h"
#include "platform/control/ControlResultText.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

using platform::ControlFrame;
using platform::ControlFrameDecoder;
using Status = platform::ControlFrameDecoder::Status;

// The length is written high byte first, so 3 becomes 0, 0, 0, 3.
hvx::Data header(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

TEST(ControlFrameDecoder, CutsFramesWhateverTheChunks) {
  hvx::Data stream = header(3);
  stream.insert(stream.end(), {'a', 'b', 'c'});
  hvx::Data second = header(1);
  second.push_back('z');
  stream.insert(stream.end(), second.begin(), second.end());

  // The stream has 4 + 3 + 4 + 1 = 12 bytes. Chunks of 1 split even the headers, chunks of 8 end
  // the first append inside the second header, and a chunk of 12 brings both frames at once.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    ControlFrameDecoder decoder;
    std::vector<hvx::Data> frames;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      decoder.append(std::span<const uint8_t>(stream.data() + at, std::min(chunk, stream.size() - at)));
      hvx::Data body;
      Status status;
      while ((status = decoder.next(body)) == Status::frame) frames.push_back(body);
      // After the whole frames are taken out, the decoder must ask for more and not take a partial
      // frame for a malformed one.
      ASSERT_EQ(status, Status::needMore);
    }
    ASSERT_EQ(frames.size(), 2u) << "chunks of " << chunk;
    EXPECT_EQ(frames[0], (hvx::Data{'a', 'b', 'c'}));
    EXPECT_EQ(frames[1], (hvx::Data{'z'}));
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
}

TEST(ControlFrameDecoder, RefusesLengthsOutOfRangeAsSoonAsTheHeaderIsIn) {
  // Only headers are fed, so the refusal comes before any body has to be buffered. The lengths are
  // zero, one above the limit, and the largest a header can hold.
  for (uint32_t length : {0u, platform::ControlProtocol::kMaxFrameBodyBytes + 1, 0xFFFFFFFFu}) {
    ControlFrameDecoder decoder;
    decoder.append(header(length));
    hvx::Data body;
    std::string error;
    EXPECT_EQ(decoder.next(body, &error), Status::malformed) << length;
    EXPECT_FALSE(error.empty());
    decoder.append(header(1));  // a decoder that has refused stays refused
    EXPECT_EQ(decoder.next(body), Status::malformed);
    // Bytes that come after the refusal are not kept, so such a stream cannot make the buffer
    // grow.
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
  ControlFrameDecoder atLimit;
  atLimit.append(header(platform::ControlProtocol::kMaxFrameBodyBytes));
  hvx::Data body;
  // The limit itself is allowed: the decoder waits for the body.
  EXPECT_EQ(atLimit.next(body), Status::needMore);
}

TEST(ControlFrame, RoundTripsADictionary) {
  hvx::ValueDictionary sent{{"command", hvx::Value("lock")}, {"n", hvx::Value(int64_t{-3})}};
  auto frame = ControlFrame::encode(sent);
  ASSERT_TRUE(frame);
  ControlFrameDecoder decoder;
  decoder.append(*frame);
  hvx::Data body;
  ASSERT_EQ(decoder.next(body), Status::frame);
  auto received = ControlFrame::decodeBody(body);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, sent);
}

TEST(ControlFrame, RefusesBodiesThatAreNotDictionaries) {
  std::string error;
  EXPECT_FALSE(ControlFrame::decodeBody(hvx::Data{'j', 'u', 'n', 'k'}, &error));
  EXPECT_FALSE(error.empty());
  // This body is a correct property list with an array at the top, so it gets past the parser and
  // is refused by the dictionary check; the text above is refused earlier.
  auto array = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{hvx::Value("lock")}));
  ASSERT_TRUE(array);
  EXPECT_FALSE(ControlFrame::decodeBody(*array.bytes, &error));
  EXPECT_NE(error.find("not a dictionary"), std::string::npos);
}

TEST(ControlFrame, RefusesToEncodeAFrameAboveTheLimit) {
  // The blob alone is as long as a body may be, so the key and the property list's own bytes put
  // it above the limit.
  hvx::ValueDictionary big{{"blob", hvx::Value(hvx::Data(platform::ControlProtocol::kMaxFrameBodyBytes, 0))}};
  std::string error;
  EXPECT_FALSE(ControlFrame::encode(big, &error));
  EXPECT_FALSE(error.empty());
}

struct RequestCase {
  const char* name;
  hvx::ValueDictionary dictionary;
  bool valid;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ControlRequestParsing : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ControlRequestParsing, AcceptsOnlyWellFormedRequests) {
  std::string error;
  auto request = platform::ControlRequest::fromDictionary(GetParam().dictionary, &error);
  EXPECT_EQ(request.has_value(), GetParam().valid) << error;
  // A refusal must come with an explanation, whichever rule was broken.
  if (!GetParam().valid) {
    EXPECT_FALSE(error.empty());
  }
}

// Unknown keys are accepted, and the arguments may be left out. If they are given, they must be a
// list with nothing but strings in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRequestParsing,
    ::testing::Values(
        RequestCase{"plain", {{"command", hvx::Value("lock")}}, true},
        RequestCase{"with_arguments",
                    {{"command", hvx::Value("memory-pressure")},
                     {"arguments", hvx::Value(hvx::Value::Array{hvx::Value("on")})}},
                    true},
        RequestCase{"extra_keys", {{"command", hvx::Value("facts")}, {"facts", hvx::Value(hvx::ValueDictionary{})}}, true},
        RequestCase{"no_command", {{"arguments", hvx::Value(hvx::Value::Array{})}}, false},
        RequestCase{"empty_command", {{"command", hvx::Value("")}}, false},
        RequestCase{"command_not_a_string", {{"command", hvx::Value(1)}}, false},
        RequestCase{"arguments_not_a_list", {{"command", hvx::Value("x")}, {"arguments", hvx::Value("on")}}, false},
        RequestCase{"argument_not_a_string",
                    {{"command", hvx::Value("x")}, {"arguments", hvx::Value(hvx::Value::Array{hvx::Value(1)})}},
                    false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ControlRequest, TravelsAsItsDictionary) {
  platform::ControlRequest request("memory-pressure", {"on"});
  // An extra key cannot take the place of the command: the name given to the constructor is the
  // one that arrives.
  request.set("command", hvx::Value("ignored"));
  request.set("extra", hvx::Value(true));
  auto back = platform::ControlRequest::fromDictionary(request.toDictionary());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command(), "memory-pressure");
  EXPECT_EQ(back->arguments(), std::vector<std::string>{"on"});
  EXPECT_EQ(back->dictionary().find("extra")->boolValue(), true);
}

TEST(ControlReply, RoundTripsSuccessAndFailure) {
  auto ok = platform::ControlReply::fromDictionary(platform::ControlReply::success(hvx::Value("locked")).toDictionary());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->result, hvx::Value("locked"));
  auto failed = platform::ControlReply::fromDictionary(platform::ControlReply::failure("no").toDictionary());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "no");
  // The text "yes" is not taken for true; without a boolean there is no reply at all.
  EXPECT_FALSE(platform::ControlReply::fromDictionary({{"ok", hvx::Value("yes")}}));
  // A failure that carries no error text gets a standard one, so there is always something to
  // show.
  EXPECT_EQ(platform::ControlReply::fromDictionary({{"ok", hvx::Value(false)}})->error, "the command failed");
}

struct LineCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* command;  // null: a usage error
  std::vector<std::string> commandArguments;
  // Not looked at in rows that expect a usage error, where it is left empty.
  const char* root;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ControlCommandLineParsing : public ::testing::TestWithParam<LineCase> {};

TEST_P(ControlCommandLineParsing, MakesTheRequest) {
  const LineCase& c = GetParam();
  // The lookup is passed in, so the result does not depend on the environment the tests run in.
  // Rows without a root option get /env/root from it.
  auto line = platform::ControlCommandLine::parse(c.arguments, [](const std::string& name) -> std::optional<std::string> {
    if (name == "HALVIX_ROOT") return "/env/root";
    return std::nullopt;
  });
  if (!c.command) {
    EXPECT_FALSE(line.request);
    EXPECT_FALSE(line.error.empty());
    return;
  }
  ASSERT_TRUE(line.request) << line.error;
  EXPECT_EQ(line.request->command(), c.command);
  EXPECT_EQ(line.request->arguments(), c.commandArguments);
  EXPECT_EQ(line.root, std::filesystem::path(c.root));
}

// The root may stand before or after the command, as two words or joined by "=", but giving it
// twice is an error. Other words that begin with a dash are refused before the command and passed
// on as its arguments after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlCommandLineParsing,
    ::testing::Values(LineCase{"plain", {"lock"}, "lock", {}, "/env/root"},
                      LineCase{"root_first", {"--root", "/r", "memory-pressure", "on"}, "memory-pressure", {"on"}, "/r"},
                      LineCase{"root_last", {"screen", "off", "--root=/r"}, "screen", {"off"}, "/r"},
                      LineCase{"nothing", {}, nullptr, {}, ""},
                      LineCase{"root_without_value", {"--root"}, nullptr, {}, ""},
                      LineCase{"unknown_option", {"--verbose", "lock"}, nullptr, {}, ""},
                      LineCase{"root_before_and_after", {"--root", "/a", "lock", "--root", "/b"}, nullptr, {}, ""},
                      LineCase{"dash_words_after_the_command", {"call", "sel:", "-1", "--x"}, "call", {"sel:", "-1", "--x"},
                               "/env/root"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ControlCommandLine, HelpAndVersionAreAskedForBeforeAnyCommand) {
  const auto noEnvironment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  using Action = platform::ProgramOptions::Action;
  EXPECT_EQ(platform::ControlCommandLine::parse({"--help"}, noEnvironment).action, Action::help);
  EXPECT_EQ(platform::ControlCommandLine::parse({"--root", "/r", "--version"}, noEnvironment).action, Action::version);
  // The unknown option comes first and decides, so the help behind it is not reached.
  EXPECT_EQ(platform::ControlCommandLine::parse({"--bogus", "--help"}, noEnvironment).action, Action::refuse);
  // After the command they are the command's words.
  const platform::ControlCommandLine line = platform::ControlCommandLine::parse({"--root", "/r", "lock", "--help"}, noEnvironment);
  ASSERT_EQ(line.action, Action::run);
  EXPECT_EQ(line.request->arguments(), std::vector<std::string>{"--help"});
}

TEST(ControlResultText, PrintsEachKindReadably) {
  EXPECT_EQ(platform::controlResultText(hvx::Value("locked")), "locked\n");
  // An empty value prints nothing at all, not even a line end.
  EXPECT_EQ(platform::controlResultText(hvx::Value()), "");
  EXPECT_EQ(platform::controlResultText(
                hvx::Value(hvx::ValueDictionary{{"locked", hvx::Value(true)}, {"name", hvx::Value("x")}})),
            "locked: true\nname: x\n");
  // Each element of an array gets a line of its own, and a number is printed like text.
  EXPECT_EQ(platform::controlResultText(hvx::Value(hvx::Value::Array{hvx::Value("a"), hvx::Value(2)})), "a\n2\n");
}

}  // namespace
