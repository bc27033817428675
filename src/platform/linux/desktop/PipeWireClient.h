// Linux: where libpipewire (SDL's PipeWire output, and ALSA's default device
// where pipewire-alsa routes it there) looks for the user's server, steered
// so that it never waits on a socket of another user's.
//
// It connects to $PIPEWIRE_REMOTE (an absolute path, or a name, pipewire-0 by
// default, in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR) and waits for the
// server's answer without a bound.
#pragma once

#include <string>
#include <vector>

namespace velkutra::platform {

struct PipeWireSettings {
  std::string runtimeDir;   // PIPEWIRE_RUNTIME_DIR
  bool dropRemote = false;  // PIPEWIRE_REMOTE names a socket another user serves
};

// From the caller's PIPEWIRE_RUNTIME_DIR and PIPEWIRE_REMOTE (null where
// unset) and the user's runtime folders: the caller's folder where no one
// else can change it, else the first such runtime folder, else one where no
// server can be (/dev/null); a remote by absolute path only where this user
// or root serves it.
PipeWireSettings ChoosePipeWireSettings(const char* runtimeDir, const char* remote,
                                        const std::vector<std::string>& runtimeFolders);

// Sets them in the environment. Call before the sound library starts, while
// the process has one thread.
void GuideThePipeWireClient();

}  // namespace velkutra::platform
