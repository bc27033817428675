// Which bus and sound server addresses the program lets its libraries use:
// a socket only where this user serves it, a runtime folder only where no
// one else can change it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "FakeRoot.h"
#include "platform/linux/desktop/PipeWireClient.h"
#include "platform/linux/desktop/PulseClient.h"
#include "platform/linux/desktop/SessionBus.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;

// A unix socket this user listens on, for as long as it lives.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so the copy below, which stops one byte short of the array, stays terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, so the folder must already exist and the name must be
    // unused in it.
    const bool listening = bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           listen(socket_, 64) == 0;  // never accepted: room for every probe
    EXPECT_TRUE(listening) << path;
  }
  // Closing ends the listening but leaves the socket file behind, so a test keeps its Listener in
  // scope until its last expectation.
  ~Listener() { close(socket_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  std::string path_;
  int socket_ = -1;
};

// Each test gets its own fixture object, and with it its own root, so folders and sockets of one
// test are not seen by another.
class SessionPeersTest : public ::testing::Test {
 protected:
  std::string Folder(const std::string& name, mode_t mode) {
    const std::string path = root_.Path() + "/" + name;
    std::filesystem::create_directories(path);
    // The umask can take bits from a newly made folder; setting the mode afterwards gives exactly
    // the one asked for, which 0777 depends on.
    chmod(path.c_str(), mode);
    return path;
  }
  FakeRoot root_;
};

// Three candidates are passed over before the last: one others can write to, a symlink even though
// it leads to a private folder, and one that does not exist. No bus socket is made in the chosen
// folder, so the address comes from the folder alone, with its space escaped as %20.
TEST_F(SessionPeersTest, TheBusOfTheFirstRuntimeFolderNoOneElseCanChange) {
  const std::string open = Folder("open", 0777);
  const std::string session = Folder("my session", 0700);
  const std::string link = root_.Path() + "/link";
  std::filesystem::create_directory_symlink(session, link);
  EXPECT_EQ(SessionBusAddress(nullptr, {open, link, root_.Path() + "/gone", session}),
            "unix:path=" + root_.Path() + "/my%20session/bus");
  // An empty address counts like an absent one.
  EXPECT_EQ(SessionBusAddress("", {open, link}), "unix:path=/dev/null") << "none: refused at once, never launched";
}

TEST_F(SessionPeersTest, TheCallersBusOnlyWhereThisUserServesEachSocket) {
  const std::string session = Folder("session", 0700);
  const Listener served(session + "/served");
  // Nothing listens at this path; getting it back shows that the caller's address was turned down
  // and the runtime folder used instead.
  const std::string derived = "unix:path=" + session + "/bus";
  const std::string own = "unix:path=" + session + "/served,guid=0123";
  struct Case {
    std::string address;
    std::string expected;
  };
  // An accepted address comes back exactly as given: %65 is "e", so s%65rved is checked as
  // "served" but returned still escaped. In a list, one entry that fails turns down the whole
  // list, even beside one that passes.
  const Case cases[] = {
      {own, own},
      {"unix:path=" + session + "/s%65rved", "unix:path=" + session + "/s%65rved"},  // escaped as D-Bus reads it
      {own + ";" + own, own + ";" + own},
      {"unix:path=" + session + "/missing", derived},
      {own + ";tcp:host=localhost,port=4000", derived},  // no one can say who serves a port
      {"unixexec:path=/bin/true", derived},
      {"unix:path=" + session + "/s%6", derived},  // cut short
      {"unix:guid=0123", derived},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionBusAddress(c.address.c_str(), {session}), c.expected) << c.address;
  EXPECT_TRUE(SystemBusAddressMayStay(nullptr));
  EXPECT_TRUE(SystemBusAddressMayStay(own.c_str()));
  EXPECT_FALSE(SystemBusAddressMayStay(("unix:path=" + session + "/missing").c_str()));
}

TEST_F(SessionPeersTest, SoundServerSocketsOnlyWhereThisUserServesThem) {
  const std::string session = Folder("session", 0700);
  const Listener served(session + "/native");
  const std::string own = session + "/native", missing = session + "/missing";
  // Here entries are judged one by one, unlike the bus list: the missing socket goes in both its
  // spellings, with and without "unix:", while the tcp entry and the {0123} prefix are kept.
  EXPECT_EQ(TrustedPulseServers("unix:" + missing + " tcp:sound:4713 {0123}unix:" + own + " " + missing + " " + own),
            "tcp:sound:4713 {0123}unix:" + own + " " + own);
  EXPECT_EQ(TrustedPulseServers("unix:" + missing), "");
  EXPECT_EQ(TrustedPulseServers(""), "");
}

TEST_F(SessionPeersTest, PipeWireLooksOnlyInAFolderNoOneElseCanChange) {
  const std::string open = Folder("open", 0777);
  const std::string session = Folder("session", 0700);
  const Listener served(session + "/served");
  EXPECT_EQ(ChoosePipeWireSettings(session.c_str(), nullptr, {}).runtimeDir, session);
  // The folder given first is tried before the candidates; open fails in both places, so session
  // is taken.
  EXPECT_EQ(ChoosePipeWireSettings(open.c_str(), nullptr, {open, session}).runtimeDir, session);
  EXPECT_EQ(ChoosePipeWireSettings(nullptr, nullptr, {open}).runtimeDir, "/dev/null");
  EXPECT_FALSE(ChoosePipeWireSettings(nullptr, (session + "/served").c_str(), {session}).dropRemote);
  EXPECT_FALSE(ChoosePipeWireSettings(nullptr, "pipewire-0", {session}).dropRemote) << "a name in the folder chosen";
  // A remote given as a path is checked for a listener, while the plain name above passes without
  // one.
  EXPECT_TRUE(ChoosePipeWireSettings(nullptr, (session + "/missing").c_str(), {session}).dropRemote);
}

}  // namespace
}  // namespace velkutra::platform
