// Linux: which user the instance lock's folders are named for, where a user
// namespace of the process's own (unshare -r) gives it another ID.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace velkutra::platform {

// The user ID uid is in the user namespace one level out, as uidMap
// (/proc/self/uid_map) maps it; uid itself where the map does not map it.
uid_t OuterUid(uid_t uid, std::string_view uidMap);

// The effective user ID one user namespace out (the user who ran unshare -r),
// or the effective user ID where the process is in no user namespace of its own.
uid_t LockOwnerUid();

}  // namespace velkutra::platform
