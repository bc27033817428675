// Where libpulse is sent to look for the user's sound server, from folders
// laid out as the cases a user meets: a session, sudo or su into one, none.
#include "platform/linux/desktop/PulseClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FakeRoot.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;

class PulseClientTest : public ::testing::Test {
 protected:
  // A folder of the given mode under the root, "" for a path that does not exist.
  std::string Folder(const std::string& name, mode_t mode) {
    const std::string path = root_.Path() + "/" + name;
    std::filesystem::create_directories(path);
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Missing(const std::string& name) { return root_.Path() + "/" + name; }
  std::string File(const std::string& name) {
    root_.Write("/" + name, std::string(256, '\1'));
    return root_.Path() + "/" + name;
  }

  FakeRoot root_;
};

TEST_F(PulseClientTest, TheFirstRuntimeFolderWithTheUsersServerFolder) {
  const std::string session = Folder("session", 0700);
  Folder("session/pulse", 0700);
  const std::string later = Folder("later", 0700);
  Folder("later/pulse", 0700);
  EXPECT_EQ(ChoosePulseSettings({session, later}, {}).runtimePath, session + "/pulse");

  // sudo -u or su: XDG_RUNTIME_DIR is another user's (here: one others can write
  // to), and the user's own session folder is found after it.
  const std::string others = Folder("others", 0777);
  Folder("others/pulse", 0700);
  EXPECT_EQ(ChoosePulseSettings({others, Missing("gone"), later}, {}).runtimePath, later + "/pulse");

  // A server folder libpulse would change the mode of is not handed to it.
  const std::string open = Folder("open", 0700);
  Folder("open/pulse", 0755);
  EXPECT_EQ(ChoosePulseSettings({open, later}, {}).runtimePath, later + "/pulse");
}

TEST_F(PulseClientTest, WithoutAServerFolderAPrivateFolderWhereNoneCanBe) {
  // Read-only or without a server: libpulse must neither make pulse/ nor complain.
  const std::string readOnly = Folder("read-only", 0500);
  const std::string fallback = Folder("fallback", 0700);
  const PulseSettings settings = ChoosePulseSettings({Missing("none"), readOnly, fallback}, {});
  EXPECT_EQ(settings.runtimePath, fallback);
  EXPECT_EQ(settings.server, "");

  // No private folder at all: the system-wide server is the only one to try.
  const PulseSettings nowhere = ChoosePulseSettings({Missing("none"), Folder("shared", 0777)}, {});
  EXPECT_EQ(nowhere.runtimePath, "");
  EXPECT_EQ(nowhere.server, "unix:/var/run/pulse/native");
}

TEST_F(PulseClientTest, ACookieOfZerosOnlyWhereTheUserHasNone) {
  const std::string session = Folder("session", 0700);
  EXPECT_EQ(ChoosePulseSettings({session}, {Missing("home/.config/pulse/cookie"), Missing("home/.pulse-cookie")})
                .cookie,
            "/dev/zero");
  EXPECT_EQ(ChoosePulseSettings({session}, {Missing("home/.config/pulse/cookie"), File("home/.pulse-cookie")})
                .cookie,
            "");
  EXPECT_EQ(ChoosePulseSettings({session}, {File("config/pulse/cookie")}).cookie, "");
}

}  // namespace
}  // namespace velkutra::platform
