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
// without a guard, which the caller is told.
//
// Asking leaves a connection queued on the holder's socket, which the holder
// accepts and closes as it comes (QueueDrain): a queue left to fill would
// refuse the next start's connection. A queue that stays full all the same is
// on a name with the user's own ID, held by an instance that cannot take
// what queued (stopped, say): it counts as the user's.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/Platform.h"
#include "platform/linux/instance/LockQueue.h"

namespace velkutra::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNames = 16;
// How long a start waits, in all, on names bound but not listened on (a
// holder between its bind and its listen refuses connections for a moment)
// and on full queues (a holder about to take what queued): squatters on
// every name delay a start by no more than this, twice.
constexpr std::chrono::milliseconds kPatience{250};
constexpr long kPauseNs = 1'000'000;

enum class Holder { Nobody, ThisUser, SomeoneElse };
enum class Answer { Listening, QueueFull, NotListening };

void Pause() {
  const timespec pause{0, kPauseNs};
  nanosleep(&pause, nullptr);
}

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

// Whether anyone listens on the name, and if so who, by the credentials
// the kernel recorded at listen(); holder says who where one listens.
Answer Ask(const AbstractName& name, Holder& holder) {
  Socket probe;
  holder = Holder::Nobody;
  if (connect(probe.Get(), AsAddress(name), name.length) == 0) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool known = getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    holder = known && credentials.uid == geteuid() ? Holder::ThisUser : Holder::SomeoneElse;
    return Answer::Listening;
  }
  return errno == EAGAIN ? Answer::QueueFull : Answer::NotListening;
}

// Who listens on the name; Nobody where no one does. A queue full until the
// deadline is the user's (see the top of the file).
Holder ListeningHolder(const AbstractName& name, Clock::time_point deadline) {
  for (;;) {
    Holder holder = Holder::Nobody;
    const Answer answer = Ask(name, holder);
    if (answer != Answer::QueueFull) return holder;
    if (Clock::now() >= deadline) return Holder::ThisUser;
    Pause();
  }
}

// Binds the name and listens on it; the socket, or -1 with errno set.
int Bind(const AbstractName& name) {
  Socket lock;
  if (lock.Get() < 0 || bind(lock.Get(), AsAddress(name), name.length) != 0) return -1;
  if (listen(lock.Get(), SOMAXCONN) != 0) return -1;
  return lock.Take();
}

// Takes the name, or says who holds it. A name still bound but not
// listened on at the deadline counts as someone else's: an instance of the
// user's that listens late sees, when it looks at the other names, the one
// that passed it over.
Holder TakeOrAsk(const AbstractName& name, Clock::time_point deadline, int& taken) {
  for (;;) {
    taken = Bind(name);
    if (taken >= 0) return Holder::Nobody;
    if (errno != EADDRINUSE) return Holder::SomeoneElse;
    Holder holder = Holder::Nobody;
    const Answer answer = Ask(name, holder);
    if (answer == Answer::Listening) return holder;
    if (Clock::now() >= deadline) return answer == Answer::QueueFull ? Holder::ThisUser : Holder::SomeoneElse;
    Pause();
  }
}

std::optional<QueueDrain>& Drain() {
  static std::optional<QueueDrain> drain;
  return drain;
}

// Keyed to the user one user namespace out, so that a start under unshare -r
// (effective ID 0) meets the user's other starts.
std::string NameNumber(const char* name, uid_t owner, int number) {
  std::string text = name;
  text.append("/").append(std::to_string(owner));
  if (number > 0) text.append(".").append(std::to_string(number));
  return text;
}

}  // namespace

InstanceLock::InstanceLock(const char* name) {
  const uid_t owner = LockOwnerUid();
  const auto nameOf = [&](int number) { return NameOf(NameNumber(name, owner, number)); };
  const Clock::time_point deadline = Clock::now() + kPatience;
  int held = -1;
  int heldNumber = 0;
  for (int number = 0; number < kNames && held < 0; ++number) {
    if (TakeOrAsk(nameOf(number), deadline, held) == Holder::ThisUser) {
      heldElsewhere_ = true;
      return;
    }
    heldNumber = number;
  }
  if (held < 0) {
    unguarded_ = true;
    return;
  }
  // Others ask while this one looks.
  Drain().emplace(held);
  // Where a squatter made instances go past the first name, two of them may
  // hold different names: of two that both look, at least one sees the other.
  const Clock::time_point lookDeadline = Clock::now() + kPatience;
  for (int other = 0; other < kNames; ++other) {
    if (other != heldNumber && ListeningHolder(nameOf(other), lookDeadline) == Holder::ThisUser) {
      Drain().reset();
      close(held);
      heldElsewhere_ = true;
      return;
    }
  }
  handle_ = held;
}

InstanceLock::~InstanceLock() {
  Drain().reset();
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

// The lock is held to the end of the process, as a named mutex lives on with its handle.
void InstanceLock::Release() {}

}  // namespace velkutra::platform
