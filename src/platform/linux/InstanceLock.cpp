// Linux: the instance lock is a name in the abstract socket namespace, made of
// the lock's name and the user's ID: nothing in the environment, no folder,
// no login and no umask bears on it. Binding a name tests and takes it in one
// step, and the kernel frees it when the process ends, however it ends.
//
// Anyone may bind any abstract name, so a name is trusted only when its
// holder, asked through SO_PEERCRED, is this user. A name another user holds
// is passed over for the next of a short series; having bound one, an
// instance looks at the others, for an instance that bound a lower one as a
// squatter let it go. A series entirely held by others leaves the run
// without a guard, as any lock that cannot be had does.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace velkutra::platform {
namespace {

constexpr int kNames = 16;
// A holder between its bind and its listen refuses connections for a moment.
constexpr int kListenWaits = 200;
constexpr long kListenWaitNs = 1'000'000;

enum class Holder { Nobody, ThisUser, SomeoneElse };

class Socket {
 public:
  Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Get() const { return fd_; }
  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct AbstractName {
  sockaddr_un address{};
  socklen_t length = 0;
};

AbstractName NameOf(const std::string& text) {
  AbstractName name;
  name.address.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace, no file anywhere.
  const std::size_t size = std::min(text.size(), sizeof name.address.sun_path - 1);
  std::memcpy(name.address.sun_path + 1, text.data(), size);
  name.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return name;
}

const sockaddr* AsAddress(const AbstractName& name) { return reinterpret_cast<const sockaddr*>(&name.address); }

// Who listens on the name, by the credentials the kernel recorded at listen().
// Nobody for a name no one has bound.
Holder ListeningHolder(const AbstractName& name, bool& listening) {
  Socket probe;
  listening = false;
  if (connect(probe.Get(), AsAddress(name), name.length) == 0) {
    listening = true;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return Holder::SomeoneElse;
    return credentials.uid == geteuid() ? Holder::ThisUser : Holder::SomeoneElse;
  }
  // A full queue of connections: someone listens, and whoever it is, it is
  // not known to be this user.
  if (errno == EAGAIN) listening = true;
  return listening ? Holder::SomeoneElse : Holder::Nobody;
}

// Binds the name and listens on it; the socket, or -1 with errno set.
int Bind(const AbstractName& name) {
  Socket lock;
  if (lock.Get() < 0 || bind(lock.Get(), AsAddress(name), name.length) != 0) return -1;
  if (listen(lock.Get(), SOMAXCONN) != 0) return -1;
  return lock.Take();
}

// Takes the name, or says who holds it. A name bound but not listened on
// for a while counts as someone else's.
Holder TakeOrAsk(const AbstractName& name, int& taken) {
  taken = -1;
  for (int wait = 0; wait < kListenWaits; ++wait) {
    taken = Bind(name);
    if (taken >= 0) return Holder::Nobody;
    if (errno != EADDRINUSE) return Holder::SomeoneElse;
    bool listening = false;
    const Holder holder = ListeningHolder(name, listening);
    if (listening) return holder;
    const timespec pause{0, kListenWaitNs};
    nanosleep(&pause, nullptr);
  }
  return Holder::SomeoneElse;
}

std::string NameNumber(const char* name, int number) {
  std::string text = name;
  text.append("/").append(std::to_string(geteuid()));
  if (number > 0) text.append(".").append(std::to_string(number));
  return text;
}

}  // namespace

InstanceLock::InstanceLock(const char* name) {
  int held = -1;
  int heldNumber = 0;
  for (int number = 0; number < kNames && held < 0; ++number) {
    if (TakeOrAsk(NameOf(NameNumber(name, number)), held) == Holder::ThisUser) {
      heldElsewhere_ = true;
      return;
    }
    heldNumber = number;
  }
  if (held < 0) return;  // no lock to be had counts as no instance running
  // Where a squatter made instances go past the first name, two of them may
  // hold different names: of two that both look, at least one sees the other.
  for (int other = 0; other < kNames; ++other) {
    bool listening = false;
    if (other != heldNumber &&
        ListeningHolder(NameOf(NameNumber(name, other)), listening) == Holder::ThisUser) {
      close(held);
      heldElsewhere_ = true;
      return;
    }
  }
  handle_ = held;
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

// The lock is held to the end of the process, as a named mutex lives on with its handle.
void InstanceLock::Release() {}

}  // namespace velkutra::platform
