/*
 * Learns who listens on a unix socket by connecting, reading the peer's credentials and closing
 * again, with nothing sent. A failure at any step yields no uid, which ServedByThisUser turns into
 * false.
 */
#include "platform/linux/desktop/SocketPeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace velkutra::platform {

std::optional<uid_t> ListenerOf(const std::string& path, bool abstract) {
  sockaddr_un address{};
  const std::size_t offset = abstract ? 1 : 0;
  // With Linux's 108-byte sun_path, a file path may have 107 bytes and an abstract name 106.
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name has a leading zero byte and no closing one, which would count as part of the
  // name. "/tmp/a" gives 2 + 6 + 1 = 9 either way.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  // Non-blocking: a server that never accepts, its queue full, makes the
  // connect fail at once (EAGAIN) rather than wait for room.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  std::optional<uid_t> listener;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    listener = credentials.uid;
  }
  close(probe);
  return listener;
}

bool ServedByThisUser(const std::string& path, bool abstract, bool rootToo) {
  const std::optional<uid_t> listener = ListenerOf(path, abstract);
  return listener && (*listener == geteuid() || (rootToo && *listener == 0));
}

}  // namespace velkutra::platform
