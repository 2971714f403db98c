#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/notifications/ListenerList.h"

namespace {

struct Listener {
  virtual ~Listener() = default;
  virtual void hear(int event) { heard.push_back(event); }
  std::vector<int> heard;
};

struct Thrower final : Listener {
  void hear(int) override { throw std::runtime_error("boom"); }
};

class ListenerListTest : public ::testing::Test {
 protected:
  void deliver(int event) {
    // The string is the operation name that appears at the end of the logged warning.
    list_.forEach("hear", [event](Listener& listener) { listener.hear(event); });
  }

  // Must stay above scope_, which is built from it; members are initialised in declaration order.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope_{log_};
  hvx::ListenerList<Listener> list_;
};

TEST_F(ListenerListTest, EachObjectOnceInTheOrderAdded) {
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  list_.add(second);
  list_.add(first);
  list_.add(second);
  list_.add(nullptr);
  // The second add of the same object neither repeats nor moves it, and the null is ignored, so
  // four adds leave two entries.
  EXPECT_EQ(list_.listeners(), (std::vector<std::shared_ptr<Listener>>{second, first}));
  deliver(1);
  EXPECT_EQ(second->heard, std::vector<int>{1});
  EXPECT_EQ(first->heard, std::vector<int>{1});
}

TEST_F(ListenerListTest, TheListDoesNotKeepItsListenersAlive) {
  auto kept = std::make_shared<Listener>();
  std::weak_ptr<Listener> gone;
  {
    auto shortLived = std::make_shared<Listener>();
    gone = shortLived;
    list_.add(shortLived);
    list_.add(kept);
  }
  // Only the list could still hold the object here, so an expired pointer proves that it keeps no
  // owning reference.
  EXPECT_TRUE(gone.expired());
  deliver(7);
  EXPECT_EQ(kept->heard, std::vector<int>{7});
  // The dead listener no longer counts, although nobody removed it.
  EXPECT_EQ(list_.size(), 1u);
}

// A guarded call logs the exception, the listener and the operation, and the next listener
// still hears the event.
TEST_F(ListenerListTest, AThrowingListenerDoesNotStopTheOthers) {
  auto thrower = std::make_shared<Thrower>();
  auto after = std::make_shared<Listener>();
  list_.add(thrower);
  list_.add(after);
  deliver(3);
  EXPECT_EQ(after->heard, std::vector<int>{3});
  bool warned = false;
  for (const hvx::LogRecord& record : log_->records()) {
    // The text is matched in pieces because the type name's exact form and the address between
    // them vary.
    warned |= record.text.starts_with("Exception: boom in handler: <") && record.text.find("Thrower: 0x") != std::string::npos &&
              record.text.ends_with(" while executing: hear");
  }
  EXPECT_TRUE(warned);
}

// Changes made during a delivery take effect from the next event on.
TEST_F(ListenerListTest, DeliveryGoesOverACopy) {
  auto late = std::make_shared<Listener>();
  auto removed = std::make_shared<Listener>();
  struct Changer final : Listener {
    hvx::ListenerList<Listener>* list = nullptr;
    std::shared_ptr<Listener> add, remove;
    void hear(int event) override {
      Listener::hear(event);
      list->add(add);
      list->remove(remove.get());
      // The listener removes itself while its own call is running, so the delivery must not depend
      // on the list staying unchanged.
      list->remove(this);
    }
  };
  auto changer = std::make_shared<Changer>();
  changer->list = &list_;
  changer->add = late;
  changer->remove = removed;
  list_.add(changer);
  list_.add(removed);

  deliver(1);
  // By now the list holds only late, so the other two keep the single event 1.
  deliver(2);
  EXPECT_EQ(changer->heard, std::vector<int>{1});
  EXPECT_EQ(removed->heard, std::vector<int>{1}) << "removed during the first event, it still hears it";
  EXPECT_EQ(late->heard, std::vector<int>{2}) << "added during the first event, it hears only the next";
}

}  // namespace
