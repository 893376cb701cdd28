// The service socket's folder rules: made when missing, never loosened, refused when others
// could replace the socket.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kit/temp_data_home.h"
#include "platform/ipc_listener.h"

namespace pelio::platform {
namespace {

// Opens listeners below a temporary folder and checks the file modes, what is left on disk and the
// errors returned. Each test gets its own folder and stop signal from the fixture, and passes that
// signal to the listener it opens.
class IpcListenerFolder : public ::testing::Test {
 protected:
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  test::TempDir dir;
  // Must stay declared after dir, since members are initialised in declaration order and this one
  // calls dir.path().
  std::filesystem::path root = dir.path();
  std::shared_ptr<IpcStopSignal> stop = std::make_shared<IpcStopSignal>();
};

TEST_F(IpcListenerFolder, AMissingFolderIsMadeAndTheSocketOpenedToAll) {
  const auto socket = root / "run" / "s.sock";
  // This umask would cut 0755 to 0700 and 0666 to 0600, so the modes expected below cannot come
  // from creation alone.
  const mode_t previous = ::umask(077);
  auto listener = open_ipc_listener(socket, stop);
  ::umask(previous);
  ASSERT_TRUE(listener);
  EXPECT_EQ(mode_of(root / "run"), 0755u);
  EXPECT_EQ(mode_of(socket), 0666u);
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));  // removed with the listener
}

TEST_F(IpcListenerFolder, AFolderOthersCanWriteIsRefusedAndLeftAsItIs) {
  const auto shared = root / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const auto listener = open_ipc_listener(shared / "s.sock", stop);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().operation, "folder owner");
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_FALSE(std::filesystem::exists(shared / "s.sock"));
}

TEST_F(IpcListenerFolder, SomethingElseAtTheSocketPathIsNotRemoved) {
  const auto path = root / "s.sock";
  std::filesystem::create_symlink("/etc/hostname", path);
  const auto listener = open_ipc_listener(path, stop);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST_F(IpcListenerFolder, TheStopSignalEndsAWaitingAccept) {
  auto listener = open_ipc_listener(root / "s.sock", stop);
  ASSERT_TRUE(listener);
  // Raised before accept() on the same thread, so the signal must persist until accept() looks at
  // it; if it were lost, the test would hang with no client to connect.
  stop->raise();
  const auto accepted = (*listener)->accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().operation, "accept");
  EXPECT_EQ(accepted.error().code, EINTR);
}

}  // namespace
}  // namespace pelio::platform
