#include "platform/linux/instance/LockQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

// The drain only polls and accepts: a small stack, so that it takes next to
// nothing of the address space or of a strict commit limit.
constexpr std::size_t kDrainStack = 64 * 1024;

struct DrainEnds {
  int listening;
  int wake;
};

DrainEnds gEnds{-1, -1};  // one lock per process

void CloseAllQueued(int listening) {
  for (;;) {
    const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
      close(connection);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // EAGAIN: the queue is empty. Anything else (no descriptor left) is
    // tried again a little later rather than in a busy loop.
    if (errno != EAGAIN) {
      const timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
    return;
  }
}

void* Drain(void*) {
  pollfd watched[2] = {{gEnds.listening, POLLIN, 0}, {gEnds.wake, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (watched[1].revents != 0) return nullptr;
    if (watched[0].revents & (POLLERR | POLLNVAL)) return nullptr;
    if (watched[0].revents & POLLIN) CloseAllQueued(gEnds.listening);
  }
}

}  // namespace

QueueDrain::QueueDrain(int listening) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  gEnds = {listening, wake_[0]};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, kDrainStack);
  // Every signal stays with the main thread, whose handlers end the run.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  running_ = pthread_create(&thread_, &attributes, Drain, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
}

QueueDrain::~QueueDrain() {
  if (running_) {
    [[maybe_unused]] const ssize_t written = write(wake_[1], "x", 1);
    pthread_join(thread_, nullptr);
  }
  for (const int end : wake_) {
    if (end >= 0) close(end);
  }
}

namespace {

// "inside outside count": the IDs [inside, inside + count) are outside + (ID - inside) one namespace out.
std::optional<uid_t> MapLine(uid_t uid, std::string_view line) {
  const auto inside = ParseNumber(TakeWord(line));
  const auto outside = ParseNumber(TakeWord(line));
  const auto count = ParseNumber(TakeWord(line));
  if (!inside || !outside || !count || uid < *inside || uid - *inside >= *count) return std::nullopt;
  return static_cast<uid_t>(*outside + (uid - *inside));
}

}  // namespace

uid_t OuterUid(uid_t uid, std::string_view uidMap) {
  for (const std::string_view line : SplitLines(uidMap)) {
    if (const auto outer = MapLine(uid, line)) return *outer;
  }
  return uid;
}

uid_t LockOwnerUid() {
  const uid_t uid = geteuid();
  FileLines map("/proc/self/uid_map");
  while (const auto line = map.Next()) {
    if (const auto outer = MapLine(uid, *line)) return *outer;
  }
  return uid;
}

}  // namespace velkutra::platform
