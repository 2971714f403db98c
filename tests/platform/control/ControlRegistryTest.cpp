/*
 * Exercises the command registry and the responder without a socket: replies land in a vector, so
 * a test can count them as well as read them. The registry finds a command by its name and hands
 * the request and the responder to its handler. The responder sees to it that one reply goes out,
 * whether the handler answers, answers twice or just drops it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlResponder.h"

namespace {

using platform::ControlCommandRegistry;
using platform::ControlReply;
using platform::ControlRequest;
using platform::ControlResponder;

// A responder that keeps every reply it is given.
struct Replies {
  std::vector<ControlReply> got;
  ControlResponder responder() {
    // The callback holds a pointer to this object, so it must outlive its responders: even a
    // dropped one still calls back.
    return ControlResponder([this](ControlReply reply) { got.push_back(std::move(reply)); });
  }
};

TEST(ControlResponder, AnswersExactlyOnce) {
  Replies replies;
  {
    ControlResponder responder = replies.responder();
    responder.succeed(hvx::Value("first"));
    responder.fail("second");
    EXPECT_TRUE(responder.answered());
  }
  // Counted after the block, so that a reply sent by the destructor would show up too.
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_TRUE(replies.got[0].ok);
}

TEST(ControlResponder, DroppedWithoutAnAnswerAnswersWithAnError) {
  Replies replies;
  {
    ControlResponder responder = replies.responder();
    ControlResponder moved = std::move(responder);  // the moved-from one owes nothing
  }
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_FALSE(replies.got[0].ok);
  EXPECT_EQ(replies.got[0].error, "the command gave no reply");
}

TEST(ControlCommandRegistry, RefusesBadAndDuplicateCommands) {
  ControlCommandRegistry registry;
  auto handler = [](const ControlRequest&, ControlResponder responder) { responder.succeed(); };
  EXPECT_TRUE(registry.add({"lock", "lock", "lock it", handler}));
  EXPECT_FALSE(registry.add({"lock", "lock", "again", handler}));
  EXPECT_FALSE(registry.add({"", "", "nameless", handler}));
  // The registry answers "help" itself, so no command may take that name.
  EXPECT_FALSE(registry.add({"help", "help", "built in", handler}));
  EXPECT_FALSE(registry.add({"empty", "empty", "no handler", nullptr}));
  // Of the five additions only the first one counted.
  EXPECT_EQ(registry.commands().size(), 1u);
  registry.remove("lock");
  // Removing a name that is not there changes nothing.
  registry.remove("never-added");
  EXPECT_TRUE(registry.commands().empty());
}

TEST(ControlCommandRegistry, DispatchesByNameAndAnswersUnknownCommands) {
  ControlCommandRegistry registry;
  // Stays empty unless the handler runs, which differs from a run with no words.
  std::optional<std::vector<std::string>> seen;
  registry.add({"echo", "echo WORD...", "repeat the words", [&](const ControlRequest& request, ControlResponder r) {
                  seen = request.arguments();
                  r.succeed(hvx::Value(request.arguments().front()));
                }});
  Replies replies;
  registry.dispatch(ControlRequest("echo", {"hello"}), replies.responder());
  registry.dispatch(ControlRequest("nope"), replies.responder());
  registry.dispatch(ControlRequest("help"), replies.responder());
  ASSERT_EQ(replies.got.size(), 3u);
  EXPECT_EQ(seen, std::vector<std::string>{"hello"});
  EXPECT_EQ(replies.got[0].result, hvx::Value("hello"));
  EXPECT_FALSE(replies.got[1].ok);
  EXPECT_NE(replies.got[1].error.find("unknown command \"nope\""), std::string::npos);
  ASSERT_TRUE(replies.got[2].result && replies.got[2].result->dictionaryValue());
  // The help result is a dictionary with the usage line as key and the summary as value.
  const hvx::Value* summary = replies.got[2].result->dictionaryValue()->find("echo WORD...");
  ASSERT_TRUE(summary) << replies.got[2].result->description();
  EXPECT_EQ(*summary, hvx::Value("repeat the words"));
}

TEST(ControlCommandRegistry, AHandlerMayChangeTheRegistry) {
  ControlCommandRegistry registry;
  registry.add({"once", "once", "removes itself", [&](const ControlRequest&, ControlResponder r) {
                  // The entry goes away while its own handler is running, and the handler still
                  // uses its captures and its responder afterwards. Dispatching must therefore not
                  // depend on the entry staying in the registry. The second dispatch finds no such
                  // command and gets an error.
                  registry.remove("once");
                  r.succeed();
                }});
  Replies replies;
  registry.dispatch(ControlRequest("once"), replies.responder());
  registry.dispatch(ControlRequest("once"), replies.responder());
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_TRUE(replies.got[0].ok);
  EXPECT_FALSE(replies.got[1].ok);
}

}  // namespace
