// Folders only this user can change: where the sound clients may keep their
// runtime files, and where a socket can only be the user's (or root's).
#pragma once

#include <string>
#include <vector>

namespace velkutra::platform {

// The folder, opened without following a link at its last step; -1 when it
// is missing or anyone but this user could change it.
int OpenPrivateFolder(const std::string& path);

// Whether OpenPrivateFolder would open it.
bool IsPrivateFolder(const std::string& path);

// The folders for this user's runtime files, in the order they are tried:
// $XDG_RUNTIME_DIR, then /run/user/<uid>.
std::vector<std::string> RuntimeFolders();

}  // namespace velkutra::platform
