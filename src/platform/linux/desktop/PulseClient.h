// Where libpulse looks for the user's sound server, steered so that it finds
// one wherever one runs and says nothing, and makes nothing, where none does.
//
// libpulse (SDL's first choice of output, and behind ALSA's default device)
// looks for the user's server in $XDG_RUNTIME_DIR/pulse. Where that variable
// is missing it makes ~/.config/pulse for a folder of its own, or complains
// when it cannot ("Failed to create secure directory"); where it names
// someone else's folder (sudo -u, su) or a read-only one, it complains too.
// And a client that reaches a server makes ~/.config/pulse/cookie when the
// user has none. The variables it documents for these (PULSE_RUNTIME_PATH,
// PULSE_COOKIE) steer it. A user's own setting of them, or of PULSE_SERVER,
// is left alone, but for a socket or folder of another user's: libpulse
// would wait on a server there that never answers (30 s for each try) and
// hand it the user's cookie.
#pragma once

#include <string>
#include <vector>

namespace velkutra::platform {

// What to set; an empty field leaves that variable alone.
struct PulseSettings {
  std::string runtimePath;  // PULSE_RUNTIME_PATH
  std::string server;       // PULSE_SERVER
  std::string cookie;       // PULSE_COOKIE
};

// From the user's runtime folders (first to last) and the cookie files the
// user may have: the first runtime folder of this user's with a pulse folder
// in it, which is where the user's server lives; else a private folder where
// none lives, so that libpulse looks no further for a user's server than the
// system-wide one; else that system-wide server alone.
// A cookie of zeros read from /dev/zero, which leaves no file behind,
// where the user has no cookie file.
PulseSettings ChoosePulseSettings(const std::vector<std::string>& runtimeFolders,
                                  const std::vector<std::string>& cookieFiles);

// The entries of a PULSE_SERVER list that may be used: a socket file only
// where this user or root serves it, a network server as it is; the order kept.
std::string TrustedPulseServers(const std::string& servers);

// Sets them in the environment, where the user has set none that may be used. Call
// before the sound library starts, while the process has one thread.
void GuideThePulseClient();

}  // namespace velkutra::platform
