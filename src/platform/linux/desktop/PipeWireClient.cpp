/*
 * Decides which folder and remote libpipewire will use, then writes that into the environment. The
 * choice is made from arguments alone; GuideThePipeWireClient reads the variables and applies it.
 * PIPEWIRE_RUNTIME_DIR is set whatever the outcome, while PIPEWIRE_REMOTE is at most removed.
 */
#include "platform/linux/desktop/PipeWireClient.h"

#include <cstdlib>

#include "platform/linux/desktop/PrivateFolders.h"
#include "platform/linux/desktop/SocketPeer.h"

namespace velkutra::platform {
PipeWireSettings ChoosePipeWireSettings(const char* runtimeDir, const char* remote,
                                        const std::vector<std::string>& runtimeFolders) {
  PipeWireSettings settings;
  // A bare name is kept without a probe, as it is looked up in the folder chosen below; an
  // absolute path bypasses that folder.
  settings.dropRemote = remote != nullptr && remote[0] == '/' && !ServedByThisUser(remote, false, true);
  if (runtimeDir != nullptr && *runtimeDir != '\0' && IsPrivateFolder(runtimeDir)) {
    settings.runtimeDir = runtimeDir;
    return settings;
  }
  for (const std::string& folder : runtimeFolders) {
    if (IsPrivateFolder(folder)) {
      settings.runtimeDir = folder;
      return settings;
    }
  }
  settings.runtimeDir = "/dev/null";  // <it>/pipewire-0 fails at once: not a folder
  return settings;
}

void GuideThePipeWireClient() {
  const PipeWireSettings settings = ChoosePipeWireSettings(
      std::getenv("PIPEWIRE_RUNTIME_DIR"), std::getenv("PIPEWIRE_REMOTE"), RuntimeFolders());
  setenv("PIPEWIRE_RUNTIME_DIR", settings.runtimeDir.c_str(), 1);
  if (settings.dropRemote) unsetenv("PIPEWIRE_REMOTE");
}

}  // namespace velkutra::platform
