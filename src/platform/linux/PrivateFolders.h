// Folders only this user can change: where the instance lock lives, and where
// the sound client may keep its runtime files.
#pragma once

#include <string>
#include <vector>

namespace velkutra::platform {

// The folder, opened without following a link at its last step; -1 when it
// is missing or anyone but this user could change it.
int OpenPrivateFolder(const std::string& path);

// The folders for this user's runtime files, in the order they are tried:
// $XDG_RUNTIME_DIR, /run/user/<uid>, then the fallback folder.
std::vector<std::string> RuntimeFolders();

// /tmp/velkutra-<uid>: the program's own, made (mode 0700) when it needs one.
std::string FallbackRuntimeFolder();

}  // namespace velkutra::platform
