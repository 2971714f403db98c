// A loopback server's state directory as every server opens it: the ports an earlier server left
// are gone before the new one writes its own, and while one server holds the directory another
// is refused without touching what the first one wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/TemporaryDirectory.h"
#include "tools/common/ToolStateDirectory.h"

namespace {

class ExampleServerState : public hvx::tools::ServerStateDirectory<ExampleServerState> {
 public:
  static constexpr const char* kProgram = "hvx-example";

 private:
  using ServerStateDirectory::ServerStateDirectory;
};

}  // namespace

TEST(ServerStateDirectoryTest, OpeningDropsTheEarlierPortsAndASecondServerIsRefusedUntilTheFirstCloses) {
  hvx::test::TemporaryDirectory directory("hvx-server-state");
  ASSERT_FALSE(directory.path().empty());
  const std::filesystem::path state = directory.path() / "state";
  const std::filesystem::path ports = state / ExampleServerState::kPorts;
  std::filesystem::create_directories(state);
  std::ofstream(ports) << "admin-port=4000\n";
  std::ofstream(state / "kept") << "kept";

  std::string error;
  std::unique_ptr<ExampleServerState> first = ExampleServerState::open(state, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_FALSE(std::filesystem::exists(ports));
  EXPECT_TRUE(std::filesystem::exists(state / "kept"));

  // The running server's ports stay where its clients read them.
  std::ofstream(ports) << "admin-port=4001\n";
  EXPECT_EQ(ExampleServerState::open(state, &error), nullptr);
  EXPECT_EQ(error, state.string() + ": another hvx-example uses this state directory");
  EXPECT_TRUE(std::filesystem::exists(ports));

  first.reset();
  error.clear();
  EXPECT_NE(ExampleServerState::open(state, &error), nullptr) << error;
  EXPECT_FALSE(std::filesystem::exists(ports));
}
