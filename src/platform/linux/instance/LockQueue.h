// Linux: what the holder of the instance lock does with the connections that
// starts asking who holds it leave behind, and which user the lock's name is
// keyed to.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string_view>

namespace velkutra::platform {

// Accepts and closes, in a thread of its own, every connection queued on the
// listening socket, so that refused starts never fill its queue; the run is
// never held up for it. Stops and joins the thread when it ends. The socket
// stays the caller's.
class QueueDrain {
 public:
  explicit QueueDrain(int listening);
  ~QueueDrain();
  QueueDrain(const QueueDrain&) = delete;
  QueueDrain& operator=(const QueueDrain&) = delete;
  bool Running() const { return running_; }

 private:
  int wake_[2] = {-1, -1};
  pthread_t thread_{};
  bool running_ = false;
};

// The user ID uid is in the user namespace one level out, as uidMap
// (/proc/self/uid_map) maps it; uid itself where the map does not map it.
uid_t OuterUid(uid_t uid, std::string_view uidMap);

// The effective user ID one user namespace out (the user who ran unshare -r),
// or the effective user ID where the process is in no user namespace of its own.
uid_t LockOwnerUid();

}  // namespace velkutra::platform
