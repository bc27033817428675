// Linux: why an X display cannot be reached. Xlib says nothing when no
// server takes the connection, and SDL then tries whatever else it has (a
// zenity box), whose own error hides the reason.
#pragma once

#include <string>

namespace velkutra::platform {

// Where display (DISPLAY's value) names a display on this machine (":N" or
// "unix:N", with or without ".screen") that takes no connection the way Xlib
// tries one (its abstract socket, its socket file, then for ":N" TCP on
// localhost), a line that names the display and why; empty where one is
// taken, and for a display elsewhere.
std::string WhyNoXConnection(const char* display);

}  // namespace velkutra::platform
