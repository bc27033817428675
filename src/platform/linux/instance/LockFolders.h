// Linux: the folders of the user's that hold the instance lock, and the lock
// file in each.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/TrustedFolder.h"

namespace velkutra::platform {

// The lock file fileName in every folder of the user's that passes the
// check, in no particular order: $XDG_RUNTIME_DIR (an absolute path only),
// /run/user/<uid> and the user's folders in /tmp (TmpFolders), <uid> being
// the user one user namespace out. A folder that fails the check is passed
// over.
std::vector<Descriptor> OpenLockFiles(const char* fileName);

// The user's folders in the folder tmp whose names are name or begin with
// "name.": name is made first where it is missing, and where none of them
// is the user's (another user made name first), a "name.<random>" is made.
// Each is made 0700 and left in place: every later start finds it again.
std::vector<Descriptor> TmpFolders(int tmp, const std::string& name);

// The lock file in the folder, made (0600) if missing, opened without
// following a link, and kept only as a regular file of the effective user.
Descriptor OpenLockFile(int folder, const char* fileName);

}  // namespace velkutra::platform
