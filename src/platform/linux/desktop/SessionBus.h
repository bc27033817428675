// Linux: the D-Bus buses that SDL (and whatever it starts) may connect to,
// named so that no bus of another user's is ever waited on.
//
// libdbus waits without a bound for a bus to answer its authentication, and
// SDL connects to the session bus whenever it starts a subsystem: a socket
// of another user's that accepts and never answers would hold the run, and
// its instance lock, for ever. And where the user has no session bus,
// libdbus would launch one for the X display (dbus-launch, a dbus-daemon and
// their files, left running after the program).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkutra::platform {

// A unix socket a D-Bus address names: path=, or abstract= in the abstract namespace.
struct BusSocket {
  std::string path;
  bool abstract = false;
  bool operator==(const BusSocket&) const = default;
};

// The sockets the entries of an address name ("unix:path=/run/user/1000/bus,
// guid=…;unix:abstract=…"), first to last, empty entries passed over;
// nothing where one is of another transport (tcp, unixexec, autolaunch and
// the rest), names no socket or two, or has an escape cut short.
std::optional<std::vector<BusSocket>> BusSockets(std::string_view address);

// The address of the socket file at path, escaped as D-Bus reads it.
std::string BusAddressOf(const std::string& path);

// The session bus address to use. The caller's (DBUS_SESSION_BUS_ADDRESS)
// where each of its entries is a unix socket this user serves; else the bus
// in the first of runtimeFolders that only this user can change; else an
// address that refuses at once. Never empty, so nothing is launched.
std::string SessionBusAddress(const char* callerAddress, const std::vector<std::string>& runtimeFolders);

// Whether the system bus address the caller named may stay: each entry a
// unix socket served by root or this user. libdbus's own default, a socket
// in a folder of root's, takes the place of one that may not.
bool SystemBusAddressMayStay(const char* callerAddress);

// Sets both in the environment. Call at start, while the process has one thread.
void GuardTheBuses();

}  // namespace velkutra::platform
