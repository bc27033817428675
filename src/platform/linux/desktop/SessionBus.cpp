#include "platform/linux/desktop/SessionBus.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/linux/desktop/PrivateFolders.h"
#include "platform/linux/desktop/SocketPeer.h"

namespace velkutra::platform {
namespace {

// Connecting to a file that is no socket is refused at once, and no one
// but root can make /dev/null anything else.
constexpr char kRefusingAddress[] = "unix:path=/dev/null";

// An address as D-Bus reads one: bytes other than these are %-escaped.
std::string Escaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char character : text) {
    const auto c = static_cast<unsigned char>(character);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      escaped += character;
    } else {
      escaped.append("%").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    }
  }
  return escaped;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescaped(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      plain += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) return std::nullopt;
    plain += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
    i += 2;
  }
  return plain;
}

// The socket an entry such as "unix:path=/run/user/1000/bus,guid=…" names.
std::optional<BusSocket> SocketOf(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  std::optional<BusSocket> named;
  while (!entry.empty()) {
    const std::string_view pair = entry.substr(0, entry.find(','));
    entry.remove_prefix(std::min(entry.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;
    const std::optional<std::string> value = Unescaped(pair.substr(equals + 1));
    if (named || !value) return std::nullopt;
    named = BusSocket{*value, key == "abstract"};
  }
  return named;
}

// Whether the address names sockets only, each served by this user (or
// root, with rootToo). Connecting is the only way to know who serves an
// abstract name, which anyone may bind.
bool EveryEntryServedByThisUser(std::string_view address, bool rootToo) {
  const std::optional<std::vector<BusSocket>> sockets = BusSockets(address);
  if (!sockets || sockets->empty()) return false;
  for (const BusSocket& socket : *sockets) {
    if (!ServedByThisUser(socket.path, socket.abstract, rootToo)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<BusSocket>> BusSockets(std::string_view address) {
  std::vector<BusSocket> sockets;
  while (!address.empty()) {
    const std::string_view entry = address.substr(0, address.find(';'));
    address.remove_prefix(std::min(address.size(), entry.size() + 1));
    if (entry.empty()) continue;
    std::optional<BusSocket> socket = SocketOf(entry);
    if (!socket) return std::nullopt;
    sockets.push_back(std::move(*socket));
  }
  return sockets;
}

std::string BusAddressOf(const std::string& path) { return "unix:path=" + Escaped(path); }

std::string SessionBusAddress(const char* callerAddress, const std::vector<std::string>& runtimeFolders) {
  if (callerAddress != nullptr && EveryEntryServedByThisUser(callerAddress, false)) return callerAddress;
  // In a folder only this user can change, only this user (or root) can have
  // made the socket: the folder is checked, not the bus, which may be missing.
  for (const std::string& folder : runtimeFolders) {
    if (IsPrivateFolder(folder)) return BusAddressOf(folder + "/bus");
  }
  return kRefusingAddress;
}

bool SystemBusAddressMayStay(const char* callerAddress) {
  return callerAddress == nullptr || EveryEntryServedByThisUser(callerAddress, true);
}

void GuardTheBuses() {
  const std::string session = SessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), RuntimeFolders());
  setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  if (!SystemBusAddressMayStay(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))) unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace velkutra::platform
