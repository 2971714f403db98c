// The daemon's link acknowledgement of a received paired-device message: through the peer's
// connection of the message's priority (the cloud one for cloud-delivered messages), the GUID
// noted once the acknowledgement was sent.
#include <gtest/gtest.h>

#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"
#include "tests/HVXAgent/tunneldelivery/peer/UTunPeerFixture.h"

namespace hvx::test {
namespace {

class UTunPeerLinkAckFixture : public UTunPeerFixture {};

}  // namespace

TEST_F(UTunPeerLinkAckFixture, AcknowledgesOnTheConnectionOfThePriorityAndNotesTheGUID) {
  makePeer(true);
  controller_->peersByID["device-7"] = peer_;
  struct Case {
    const char* name;
    std::string deviceID;
    int64_t priority;
    int64_t connectionType;
    std::vector<std::string> log;
    bool noted;
  };
  const std::vector<Case> cases{
      {"local, default priority", "device-7", 200, 0, {"default ack 11"}, true},
      {"local, urgent", "device-7", 300, 1, {"urgent ack 11"}, true},
      {"cloud", "device-7", 200, 2, {"defaultCloud ack 11"}, true},
      {"cloud, sync: no such connection", "device-7", 100, 2, {}, false},
      {"unknown peer", "device-8", 200, 0, {}, false},
      {"priority below 1", "device-7", 0, 0, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::IncomingMessageGUIDTracker guids([](const std::string&) { return false; });
    const std::string guid = "GUID-" + std::to_string(++n);
    takeLog();
    guids._ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(11, c.deviceID, c.priority,
                                                                             c.connectionType, guid);
    EXPECT_EQ(takeLog(), c.log);
    EXPECT_EQ(guids._checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(guid, false, std::nullopt, false), c.noted);
  }
}

}  // namespace hvx::test
