#include "platform/linux/desktop/XDisplay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

constexpr unsigned kFirstPort = 6000;
constexpr unsigned kLastDisplay = 65535 - kFirstPort;

struct LocalDisplay {
  unsigned number = 0;
  bool tcpToo = false;  // ":N" falls back to TCP; "unix:N" does not
};

std::optional<LocalDisplay> OnThisMachine(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view digits = display.substr(colon + 1);
  digits = digits.substr(0, digits.find('.'));
  const auto number = ParseNumber(digits);
  if (!number || *number > kLastDisplay) return std::nullopt;
  return LocalDisplay{static_cast<unsigned>(*number), host.empty()};
}

// How long a TCP display may take to take the connection.
constexpr int kTcpAnswersMs = 2000;

// 0 where the connection is taken, else why not (an errno value). Never
// waits for room: a server that accepts nothing (its queue full, which any
// user can arrange on a name of the abstract namespace) is EAGAIN at once,
// and a TCP port that does not answer is ETIMEDOUT after a bound.
int Connect(int family, const sockaddr* address, socklen_t length) {
  const int probe = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  int result = connect(probe, address, length) == 0 ? 0 : errno;
  if (result == EINPROGRESS) {
    pollfd connecting{probe, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&connecting, 1, kTcpAnswersMs)) < 0 && errno == EINTR) {
    }
    socklen_t size = sizeof result;
    if (ready <= 0) {
      result = ETIMEDOUT;
    } else if (getsockopt(probe, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
      result = errno;
    }
  }
  close(probe);
  return result;
}

int ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t size = std::min(path.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), size);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  return Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

int ConnectLocalhost(unsigned port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return ECONNREFUSED;
  int result = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr && result != 0; address = address->ai_next) {
    result = Connect(address->ai_family, address->ai_addr, address->ai_addrlen);
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace

std::string WhyNoXConnection(const char* display) {
  if (display == nullptr) return {};
  const auto local = OnThisMachine(display);
  if (!local) return {};
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(local->number);
  int why = ConnectUnix(path, true);
  if (why == 0) return {};
  // As Xlib does: the socket file only where no one has the abstract name.
  if (why == ENOENT || why == ECONNREFUSED) {
    const int file = ConnectUnix(path, false);
    if (file == 0) return {};
    if (file != ENOENT) why = file;
    if (local->tcpToo && ConnectLocalhost(kFirstPort + local->number) == 0) return {};
  }
  return std::string("cannot connect to X display ") + display + ": " + std::strerror(why);
}

}  // namespace velkutra::platform
