#include "platform/linux/LockQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

uid_t OuterUid(uid_t uid, std::string_view uidMap) {
  // Lines of "inside outside count", in decimal, separated by spaces.
  while (!uidMap.empty()) {
    const std::size_t end = uidMap.find('\n');
    std::string_view line = uidMap.substr(0, end);
    uidMap = end == std::string_view::npos ? std::string_view{} : uidMap.substr(end + 1);
    unsigned long long fields[3] = {};
    bool whole = true;
    for (unsigned long long& field : fields) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty() || line.front() < '0' || line.front() > '9') {
        whole = false;
        break;
      }
      while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
        field = field * 10 + static_cast<unsigned>(line.front() - '0');
        line.remove_prefix(1);
      }
    }
    if (whole && uid >= fields[0] && uid - fields[0] < fields[2]) {
      return static_cast<uid_t>(fields[1] + (uid - fields[0]));
    }
  }
  return uid;
}

uid_t LockOwnerUid() {
  const uid_t uid = geteuid();
  const int file = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (file < 0) return uid;
  // At most 340 lines of up to 33 bytes each.
  char map[340 * 33];
  std::size_t size = 0;
  while (size < sizeof map) {
    const ssize_t got = read(file, map + size, sizeof map - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(file);
  return OuterUid(uid, std::string_view(map, size));
}

}  // namespace velkutra::platform
